#pragma once
// Waits for a tray of either kind: a StatusNotifierItem host on the session bus (any display) or an
// XEmbed tray manager (X11). At log-in the program may start before the panel, and the toolkit
// settles the tray protocol once, when the first icon is made: the icon is made when the first
// tray is there, whichever kind it is.

#include <QObject>

namespace System {

class TrayWatch final : public QObject {
    Q_OBJECT
public:
    // Starts watching at once; a tray that is there already is reported too, from the event loop.
    explicit TrayWatch(QObject* parent = nullptr);

signals:
    // Once, for whichever tray comes first.
    void trayAppeared();
};

} // namespace System
