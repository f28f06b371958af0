// The standard error box under Qt's offscreen platform: real boxes, real nested event loops.
#include "widgets/ErrorBox.h"
#include "core/Exceptions.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

class ErrorBoxTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "error-box-test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        // The caption and the line carry the application's name, whatever it is.
        QApplication::setApplicationName(QStringLiteral("BoxTest"));
    }
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
    }

    // Standard error goes to a file for the length of the test.
    void SetUp() override {
        std::fflush(stderr);
        char path[] = "/tmp/error-box-test-XXXXXX";
        captured_ = ::mkstemp(path);
        ASSERT_GE(captured_, 0);
        ::unlink(path);
        saved_ = ::dup(2);
        ::dup2(captured_, 2);
    }
    void TearDown() override {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(captured_);
    }

    std::string captured() {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(captured_, buffer, sizeof buffer, at);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

    static int openBoxes() {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            count += qobject_cast<QMessageBox*>(widget) != nullptr && widget->isVisible();
        return count;
    }

    static void closeBoxes() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                box->accept();
    }

    static QApplication* app;
    int captured_ = -1, saved_ = -1;
};

QApplication* ErrorBoxTest::app = nullptr;

TEST_F(ErrorBoxTest, FailuresWhileABoxIsOpenAreLinesOnlyAndNothingNests) {
    int failures = 0, mostBoxes = 0;
    const auto fail = [&] {
        ++failures;
        Widgets::guarded([] { throw Core::Exception("Socket Error # 10061\r\nConnection refused."); });
    };
    // A handler that fails every few milliseconds, as runs against a viewer that is down do,
    // run by the first box's event loop; the 50th tick closes that box.
    QTimer failing;
    failing.setInterval(2);
    QObject::connect(&failing, &QTimer::timeout, [&] {
        mostBoxes = std::max(mostBoxes, openBoxes());
        if (failures < 50) {
            fail();
        } else {
            failing.stop();
            closeBoxes();
        }
    });
    // Should boxes nest, the inner ones would wait for a click: close them all after a while.
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer watchdog;
    watchdog.setInterval(100);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        mostBoxes = std::max(mostBoxes, openBoxes());
        if (elapsed.elapsed() > 5000)
            closeBoxes();
    });
    failing.start();
    watchdog.start();
    fail();
    failing.stop();
    watchdog.stop();

    EXPECT_EQ(failures, 50);
    EXPECT_EQ(mostBoxes, 1);
    EXPECT_EQ(openBoxes(), 0);
    // One line each (Qt's offscreen platform adds notes of its own).
    const std::string expected = "BoxTest: Socket Error # 10061 Connection refused.\n";
    const std::string written = captured();
    int lines = 0;
    for (std::size_t at = written.find(expected); at != std::string::npos;
         at = written.find(expected, at + 1))
        ++lines;
    EXPECT_EQ(lines, 50) << written;

    // Once the box is closed, the next error has a box of its own again.
    int boxesLater = 0;
    QTimer::singleShot(20, [&] {
        boxesLater = openBoxes();
        closeBoxes();
    });
    Widgets::showErrorBox("later");
    EXPECT_EQ(boxesLater, 1);
}

TEST_F(ErrorBoxTest, ShowsTheMessageAsPlainTextWithTheFullStop) {
    Widgets::setErrorBoxHeadless(false);
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("BoxTest"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        // A peer's text that looks like markup is shown as it stands.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), QStringLiteral("Unknown method <b>x</b>."));
        box->accept();
    });
    Widgets::showErrorBox("Unknown method <b>x</b>");
    EXPECT_TRUE(seen);
    EXPECT_NE(captured().find("BoxTest: Unknown method <b>x</b>.\n"), std::string::npos);
}

// A title bar the toolkit draws itself (GNOME on Wayland) centres the caption over the whole width
// and cuts it where its three buttons begin, some 90 pixels from the right edge: a box with a
// short message must still be wide enough for its caption, drawn at 14 pixels, to end before them.
TEST_F(ErrorBoxTest, AShortMessageLeavesTheCaptionRoomBesideTheTitleBarButtons) {
    Widgets::setErrorBoxHeadless(false);
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setPixelSize(14);
    const int caption = QFontMetrics(font).horizontalAdvance(QStringLiteral("Vestrak"));
    int width = 0;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        width = box->width();
        box->accept();
    });
    Widgets::showErrorBox("x");
    EXPECT_GE((width - caption) / 2, 90) << "box " << width << " caption " << caption;
}

} // namespace
