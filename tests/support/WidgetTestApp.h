#pragma once
// One QApplication for a whole widget test program (Qt's offscreen platform, set by CTest),
// made before the first test and destroyed after the last.

#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>
#include <memory>

class WidgetTestApp final : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "widget-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // As the program names itself: captions and error lines carry the name.
        QApplication::setApplicationName(QStringLiteral("Vestrak"));
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const g_widgetTestApp = ::testing::AddGlobalTestEnvironment(new WidgetTestApp);

// Sets the user's locale for one test and restores the previous one afterwards.
class ScopedLocale {
public:
    explicit ScopedLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(previous_); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    QLocale previous_;
};
