#include "app/TrayDoubleClick.h"

namespace App {

bool TrayDoubleClick::report(QSystemTrayIcon::ActivationReason reason, qint64 nowMs, int intervalMs) {
    switch (reason) {
    case QSystemTrayIcon::DoubleClick:
        // An XEmbed tray reports the first click of a double-click as an activation too; it
        // must not pair with a later click.
        firstActivationMs_.reset();
        return true;
    case QSystemTrayIcon::Trigger:
        if (!pairActivations_)
            return false;
        // The same comparison as the toolkit's own double-click: strictly within the interval.
        if (firstActivationMs_ && nowMs - *firstActivationMs_ < intervalMs) {
            firstActivationMs_.reset();
            return true;
        }
        firstActivationMs_ = nowMs;
        return false;
    default:
        return false;
    }
}

} // namespace App
