#include "Wtsapi.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEvent>
#include <QVariantMap>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace {
class AppMessageEvent final : public QEvent {
public:
    explicit AppMessageEvent(const TMsg& msg)
        : QEvent(static_cast<QEvent::Type>(AppMessageEventType())), Msg(msg) {}
    TMsg Msg;
};

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Start-up must not hang on a bus that does not answer; logind answers in milliseconds.
constexpr int kCallTimeoutMs = 1000;

// Follows one logind session and posts its changes to a window as session-change messages.
// Signals are taken only from the owner of the logind name on this session's object.
class SessionWatcher final : public QObject {
    Q_OBJECT
public:
    SessionWatcher(QObject* wnd, QDBusConnection bus, QString path)
        : QObject(wnd), wnd_(wnd), bus_(std::move(bus)), path_(std::move(path)) {}

    bool Subscribe() {
        if (!bus_.connect(kLogin, path_, kProperties, QStringLiteral("PropertiesChanged"), this,
                          SLOT(PropertiesChanged(QString, QVariantMap, QStringList))))
            return false;
        bus_.connect(kLogin, path_, kSession, QStringLiteral("Lock"), this, SLOT(Lock()));
        bus_.connect(kLogin, path_, kSession, QStringLiteral("Unlock"), this, SLOT(Unlock()));

        // The starting point, read after subscribing so no change falls in between. Without
        // it the first reported value counts as a change.
        QDBusMessage getAll =
            QDBusMessage::createMethodCall(kLogin, path_, kProperties, QStringLiteral("GetAll"));
        getAll << kSession;
        const QDBusReply<QVariantMap> reply = bus_.call(getAll, QDBus::Block, kCallTimeoutMs);
        if (reply.isValid()) {
            const QVariantMap props = reply.value();
            if (props.contains(QStringLiteral("Active")))
                active_ = props.value(QStringLiteral("Active")).toBool();
            state_ = props.value(QStringLiteral("State")).toString();
        }
        return true;
    }

public slots:
    void PropertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated) {
        if (interface != kSession)
            return;
        if (changed.contains(QStringLiteral("Active")))
            ActiveIs(changed.value(QStringLiteral("Active")).toBool());
        if (changed.contains(QStringLiteral("State")))
            StateIs(changed.value(QStringLiteral("State")).toString());
        // A property announced without its value is read back.
        for (const QString& name : invalidated)
            if (name == QLatin1String("Active") || name == QLatin1String("State"))
                Fetch(name);
    }
    void Lock() { PostSessionChange(wnd_, WTS_SESSION_LOCK); }
    void Unlock() { PostSessionChange(wnd_, WTS_SESSION_UNLOCK); }

private:
    void ActiveIs(bool active) {
        if (active_ == active)
            return;
        active_ = active;
        PostSessionChange(wnd_, active ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT);
    }

    void StateIs(const QString& state) {
        if (state == state_)
            return;
        state_ = state;
        if (state == QLatin1String("closing"))
            PostSessionChange(wnd_, WTS_SESSION_LOGOFF);
    }

    void Fetch(const QString& name) {
        QDBusMessage get = QDBusMessage::createMethodCall(kLogin, path_, kProperties, QStringLiteral("Get"));
        get << kSession << name;
        auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(get, kCallTimeoutMs), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, name](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *w;
            if (reply.isError())
                return;
            const QVariant value = reply.value().variant();
            if (name == QLatin1String("Active"))
                ActiveIs(value.toBool());
            else
                StateIs(value.toString());
        });
    }

    QObject* wnd_;
    QDBusConnection bus_;
    QString path_;
    std::optional<bool> active_;
    QString state_;
};

// The object path of the session that holds this process; falls back to the session named in
// the environment for programs that a session started outside its own process group (such
// as a desktop's autostart scopes). Empty when logind does not know one.
QString OwnSessionPath(const QDBusConnection& bus) {
    QDBusMessage byPid =
        QDBusMessage::createMethodCall(kLogin, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    byPid << static_cast<uint>(::getpid());
    QDBusReply<QDBusObjectPath> reply = bus.call(byPid, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid())
        return reply.value().path();
    // No logind on the bus at all: nothing more to ask.
    if (reply.error().type() == QDBusError::ServiceUnknown || reply.error().type() == QDBusError::NoReply ||
        reply.error().type() == QDBusError::Timeout)
        return {};
    const char* id = std::getenv("XDG_SESSION_ID");
    if (id == nullptr || *id == '\0')
        return {};
    QDBusMessage byId =
        QDBusMessage::createMethodCall(kLogin, kManagerPath, kManager, QStringLiteral("GetSession"));
    byId << QString::fromLocal8Bit(id);
    reply = bus.call(byId, QDBus::Block, kCallTimeoutMs);
    return reply.isValid() ? reply.value().path() : QString();
}
} // namespace

int AppMessageEventType() {
    static const int type = QEvent::registerEventType();
    return type;
}

const TMsg* AppMessageFromEvent(const void* qevent) {
    auto* ev = static_cast<const QEvent*>(qevent);
    if (ev->type() != AppMessageEventType())
        return nullptr;
    return &static_cast<const AppMessageEvent*>(ev)->Msg;
}

void PostSessionChange(QObject* Wnd, unsigned code) {
    TMsg msg;
    msg.hwnd = Wnd;
    msg.message = WM_WTSSESSION_CHANGE;
    msg.wParam = code;
    QCoreApplication::postEvent(Wnd, new AppMessageEvent(msg));
}

bool RegisterSessionNotification(QObject* Wnd, std::uint32_t /*Flags*/) {
    // Only notifications about our own session exist here, which is what Flags 0 asks for.
    if (Wnd == nullptr)
        return false;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    const QString path = OwnSessionPath(bus);
    if (path.isEmpty())
        return false;
    auto* watcher = new SessionWatcher(Wnd, bus, path);
    if (!watcher->Subscribe()) {
        delete watcher;
        return false;
    }
    return true;
}

#include "Wtsapi.moc"
