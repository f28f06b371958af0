#include "ErrorBox.h"

#include "SysUtils.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace {
bool g_headless = false;
std::function<void(const std::string&)> g_hook;
// A box's event loop lets the next failing handler run inside it; that error must not open a
// box of its own, or failures coming faster than the user clicks nest boxes without end.
bool g_boxOpen = false;
} // namespace

void SetErrorBoxHeadless(bool headless) { g_headless = headless; }
bool ErrorBoxHeadless() { return g_headless; }
void SetErrorBoxHook(std::function<void(const std::string& text)> hook) { g_hook = std::move(hook); }

void ShowErrorBox(const std::string& message) {
    const std::string text = ErrorBoxText(message);
    // One line per error, whatever the message holds, so the journal keeps one entry each.
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        line += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    }
    std::fprintf(stderr, "Vestrak: %s\n", line.c_str());
    std::fflush(stderr);
    if (g_boxOpen)
        return; // one box at a time: the line above is all this error gets
    g_boxOpen = true;
    struct BoxClosed {
        ~BoxClosed() { g_boxOpen = false; }
    } closed;
    if (g_hook) {
        g_hook(text);
        return;
    }
    if (g_headless)
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Vestrak"), QString::fromLocal8Bit(text),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
