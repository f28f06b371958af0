#pragma once
// Decides from the tray's activation reports when the icon was double-clicked. An XEmbed tray
// reports real double-clicks; a StatusNotifierItem host reports every click as one activation,
// so there two activations within the double-click interval count as the double-click.

#include <QSystemTrayIcon>
#include <QtGlobal>
#include <optional>

namespace App {

class TrayDoubleClick final {
public:
    // pairActivations: the tray is a StatusNotifierItem host, which never reports a double-click.
    explicit TrayDoubleClick(bool pairActivations) : pairActivations_(pairActivations) {}

    // One report from the tray at nowMs (any steady clock, in milliseconds); intervalMs is the
    // desktop's double-click interval. True when this report completes a double-click; the
    // activation that completed one never starts the next.
    bool report(QSystemTrayIcon::ActivationReason reason, qint64 nowMs, int intervalMs);

private:
    bool pairActivations_;
    std::optional<qint64> firstActivationMs_;
};

} // namespace App
