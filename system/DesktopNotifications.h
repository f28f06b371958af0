#pragma once
// Short messages through the desktop's notification service, which desktops without a tray
// offer as well. The message goes out without waiting for the service; where none runs, nothing
// is shown.

#include <QString>

namespace System {

class DesktopNotifications final {
public:
    // appName and iconName (a theme icon's name, may be empty) go with every notification.
    explicit DesktopNotifications(QString appName, QString iconName = {});

    // False when there is no session bus to send it on.
    bool notify(const QString& summary, const QString& body) const;

private:
    QString appName_;
    QString iconName_;
};

} // namespace System
