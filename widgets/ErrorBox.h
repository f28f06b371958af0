#pragma once
// The standard error box: every main-thread handler runs through guarded(), so an error that
// escapes it is shown (caption: the application name, error icon, OK) and written to standard
// error as one line "<application name>: <message>"; the program then goes on running. Without a
// display only the line is written. One box at a time: an error while a box is open (its event loop runs the
// next handlers) is written as its line only. Main thread only.

#include <exception>
#include <functional>
#include <string>

class QMessageBox;

namespace Widgets {

void showErrorBox(const std::string& message);

// Only the standard error line, "<application name>: <message>" as it stands (no full stop
// added), for errors a web page can cause at any rate: those must never put a box on the screen.
void writeErrorLine(const std::string& message);

// The text the box shows for a message: a full stop is appended when the message's last
// character sorts after the full stop.
std::string errorBoxText(const std::string& message);

// Headless runs (Qt's offscreen platform) write the line only.
void setErrorBoxHeadless(bool headless);
bool errorBoxHeadless();

// Where the toolkit draws the title bar itself (Wayland compositors without server-side
// decorations) the caption is centred over the whole width and cut where the window buttons
// begin, so a box as narrow as its text shows a short caption cut. The box is made wide enough
// for the caption with room for the buttons on either side. Called once its texts are set.
void keepCaptionReadable(QMessageBox& box);

// Tests replace the box (not the standard error line) with their own function; an empty
// function restores the real box.
void setErrorBoxHook(std::function<void(const std::string& text)> hook);

template <class Handler> void guarded(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        showErrorBox(e.what());
    } catch (...) {
        showErrorBox("Unknown error");
    }
}

} // namespace Widgets
