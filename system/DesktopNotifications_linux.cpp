// org.freedesktop.Notifications on the session bus: Notify(app_name, replaces_id, app_icon,
// summary, body, actions, hints, expire_timeout).
#include "system/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace System {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

DesktopNotifications::DesktopNotifications(QString appName, QString iconName)
    : appName_(std::move(appName)), iconName_(std::move(iconName)) {}

bool DesktopNotifications::notify(const QString& summary, const QString& body) const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // The bus starts a service that is installed but not running yet.
    message.setAutoStartService(true);
    // Most services read markup in the body; ours is plain text, whatever names it carries.
    QString plainBody = body;
    plainBody.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
    message << appName_ << 0u << iconName_ << summary << plainBody << QStringList() << QVariantMap() << -1;
    // Sent without waiting: a slow or missing service must not hold up the main thread.
    return bus.send(message);
}

} // namespace System
