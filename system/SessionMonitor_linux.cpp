// The session monitor on Linux: systemd-logind on the system bus. The session's "Active"
// property turning false deactivates the session, turning true activates it again. Locking the
// screen changes nothing for the program. The session's "State" becoming "closing" is a log-off,
// and so is the manager's SessionRemoved for the session. logind announces no change of "State",
// so it is read whenever "Active" changes (a session that ends stops being the active one).
#include "system/SessionMonitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QVariantMap>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace System {

namespace {
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Start-up must not hang on a bus that does not answer; logind answers in milliseconds.
constexpr int kCallTimeoutMs = 1000;

// Follows one logind session and reports its changes through the monitor's signals. Signals are
// taken only from the owner of the logind name on this session's object.
class SessionWatcher final : public QObject {
    Q_OBJECT
public:
    SessionWatcher(SessionMonitor* monitor, QDBusConnection bus, QString path)
        : QObject(monitor), monitor_(monitor), bus_(std::move(bus)), path_(std::move(path)) {}

    bool subscribe() {
        if (!bus_.connect(kLogin, path_, kProperties, QStringLiteral("PropertiesChanged"), this,
                          SLOT(propertiesChanged(QString, QVariantMap, QStringList))))
            return false;
        bus_.connect(kLogin, kManagerPath, kManager, QStringLiteral("SessionRemoved"), this,
                     SLOT(sessionRemoved(QString, QDBusObjectPath)));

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
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated) {
        if (interface != kSession)
            return;
        if (changed.contains(QStringLiteral("Active")))
            activeIs(changed.value(QStringLiteral("Active")).toBool());
        if (changed.contains(QStringLiteral("State")))
            stateIs(changed.value(QStringLiteral("State")).toString());
        // A property announced without its value is read back.
        for (const QString& name : invalidated)
            if (name == QLatin1String("Active") || name == QLatin1String("State"))
                fetch(name);
    }
    void sessionRemoved(const QString&, const QDBusObjectPath& path) {
        if (path.path() == path_)
            loggedOff();
    }

private:
    void activeIs(bool active) {
        if (active_ == active)
            return;
        active_ = active;
        if (active)
            emit monitor_->sessionActivated();
        else
            emit monitor_->sessionDeactivated();
        fetch(QStringLiteral("State"));
    }

    void stateIs(const QString& state) {
        if (state == state_)
            return;
        state_ = state;
        if (state == QLatin1String("closing"))
            loggedOff();
    }

    // The session ends once, however many of its signs arrive.
    void loggedOff() {
        if (loggedOff_)
            return;
        loggedOff_ = true;
        emit monitor_->loggingOff();
    }

    void fetch(const QString& name) {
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
                activeIs(value.toBool());
            else
                stateIs(value.toString());
        });
    }

    SessionMonitor* monitor_;
    QDBusConnection bus_;
    QString path_;
    std::optional<bool> active_;
    QString state_;
    bool loggedOff_ = false;
};

// The object path of the session that holds this process; falls back to the session named in
// the environment for programs that a session started outside its own process group (such
// as a desktop's autostart scopes). Empty when logind does not know one.
QString ownSessionPath(const QDBusConnection& bus) {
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

SessionMonitor::SessionMonitor(QObject* parent) : QObject(parent) {}

SessionMonitor::~SessionMonitor() = default;

bool SessionMonitor::start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    const QString path = ownSessionPath(bus);
    if (path.isEmpty())
        return false;
    auto* watcher = new SessionWatcher(this, bus, path);
    if (!watcher->subscribe()) {
        delete watcher;
        return false;
    }
    return true;
}

#include "SessionMonitor_linux.moc"

} // namespace System
