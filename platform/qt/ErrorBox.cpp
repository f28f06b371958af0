#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

namespace {
bool g_headless = false;
std::function<void(const std::string&)> g_hook;
} // namespace

void SetErrorBoxHeadless(bool headless) { g_headless = headless; }
bool ErrorBoxHeadless() { return g_headless; }
void SetErrorBoxHook(std::function<void(const std::string& text)> hook) { g_hook = std::move(hook); }

std::string ErrorBoxText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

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
    if (g_hook) {
        g_hook(text);
        return;
    }
    if (g_headless)
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Vestrak"), QString::fromLocal8Bit(text),
                    QMessageBox::Ok);
    box.exec();
}
