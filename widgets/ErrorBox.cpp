#include "widgets/ErrorBox.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <algorithm>
#include <cstdio>

namespace Widgets {

namespace {
bool g_headless = false;
std::function<void(const std::string&)> g_hook;
// A box's event loop lets the next failing handler run inside it; that error must not open a
// box of its own, or failures coming faster than the user clicks nest boxes without end.
bool g_boxOpen = false;

// Close, maximise and minimise buttons of a title bar the toolkit draws, with their spacing.
constexpr int kTitleBarButtonsWidth = 100;
// The size in pixels that title bar draws its caption in.
constexpr int kTitleBarCaptionPixels = 14;
} // namespace

void keepCaptionReadable(QMessageBox& box) {
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setPixelSize(std::max(kTitleBarCaptionPixels, QFontInfo(font).pixelSize()));
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + 2 * kTitleBarButtonsWidth;
    // The box sizes itself to its layout whenever it is shown: a minimum for its text is
    // what lasts.
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label || !box.layout())
        return;
    const QMargins margins = box.layout()->contentsMargins();
    label->setMinimumWidth(std::max(label->minimumWidth(), width - margins.left() - margins.right()));
}

void setErrorBoxHeadless(bool headless) {
    g_headless = headless;
}
bool errorBoxHeadless() {
    return g_headless;
}
void setErrorBoxHook(std::function<void(const std::string& text)> hook) {
    g_hook = std::move(hook);
}

std::string errorBoxText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

void writeErrorLine(const std::string& message) {
    // One line per error, whatever the message holds, so the journal keeps one entry each.
    std::string line;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
            continue;
        line += (message[i] == '\r' || message[i] == '\n') ? ' ' : message[i];
    }
    std::fprintf(stderr, "%s: %s\n", QCoreApplication::applicationName().toLocal8Bit().constData(),
                 line.c_str());
    std::fflush(stderr);
}

void showErrorBox(const std::string& message) {
    const std::string text = errorBoxText(message);
    writeErrorLine(text);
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
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), QString::fromLocal8Bit(text),
                    QMessageBox::Ok);
    // The message may carry text from a peer; nothing in it is markup.
    box.setTextFormat(Qt::PlainText);
    keepCaptionReadable(box);
    box.exec();
}

} // namespace Widgets
