#pragma once
// Waits for a StatusNotifierItem host (a tray that takes icons over D-Bus) on the user's session
// bus. At log-in the program may start before the desktop's panel; the icon is made once a tray is
// there (TrayWatch waits for this kind and the XEmbed kind alike).

#include <QObject>

namespace System {

class StatusNotifierHostWatch final : public QObject {
    Q_OBJECT
public:
    // Starts watching at once; a host that is there already is reported too, from the event loop.
    explicit StatusNotifierHostWatch(QObject* parent = nullptr);

signals:
    // Once, when a host is registered. Never without a session bus.
    void hostAppeared();

private slots:
    void check();

private:
    bool reported_ = false;
};

} // namespace System
