#pragma once
// Waits for an XEmbed tray on the X display: a tray manager owns the selection
// _NET_SYSTEM_TRAY_S<screen> of the display's default screen and announces itself with a MANAGER
// message to the root window. Started at log-in, the program may be up before the panel.
// On other platforms (Wayland, offscreen) there is no such tray: nothing is ever reported.

#include <QObject>

#include <memory>

namespace System {

// True when an XEmbed tray manager owns the tray selection now; false when the toolkit does not
// run on X11. Main thread only (it asks over the toolkit's own connection to the X server).
bool xEmbedTrayPresent();

class XEmbedTrayWatch final : public QObject {
    Q_OBJECT
public:
    // Starts watching at once; a tray that is there already is reported too, from the event loop.
    explicit XEmbedTrayWatch(QObject* parent = nullptr);
    ~XEmbedTrayWatch() override;

signals:
    // Once, when a tray manager owns the selection.
    void trayAppeared();

private slots:
    void check();

private:
    class ManagerMessages;
    std::unique_ptr<ManagerMessages> messages_;
    bool reported_ = false;
};

} // namespace System
