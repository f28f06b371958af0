// The tray menu and the close question, offscreen: captions, order, default item, what each
// command does, and the question's text and default answer.
#include "app/ActivityWindow.h"
#include "widgets/ErrorBox.h"
#include "app/SettingsDialog.h"
#include "app/TrayIcon.h"
#include "tests/support/WidgetTestApp.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

namespace {

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        Widgets::setErrorBoxHook([this](const std::string& text) { errors_.push_back(text); });
    }
    void TearDown() override {
        Widgets::setErrorBoxHook({});
        App::TrayIcon::setQuitQuestionHook({});
    }

    std::vector<std::string> pending_;
    App::ActivityWindow activity_{pending_};
    App::SettingsDialog settings_;
    App::TrayIcon tray_{&activity_, &settings_};
    std::vector<std::string> errors_;
};

TEST_F(TrayIconTest, MenuHasItsFourEntriesWithProcesosAsDefault) {
    const QList<QAction*> actions = tray_.menu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Procesos"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Configurar..."));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QStringLiteral("Cerrar"));
    EXPECT_EQ(tray_.menu()->defaultAction(), actions[0]);
    EXPECT_TRUE(actions[0]->font().bold());
}

TEST_F(TrayIconTest, ProcesosShowsTheActivityWindowOnce) {
    tray_.menu()->actions()[0]->trigger();
    EXPECT_TRUE(activity_.isVisible());
    tray_.menu()->actions()[0]->trigger(); // brought to the front, no second window
    EXPECT_TRUE(activity_.isVisible());
    EXPECT_EQ(QApplication::topLevelWidgets().count(&activity_), 1);
    EXPECT_TRUE(errors_.empty());
    activity_.close();
}

TEST_F(TrayIconTest, ConfigurarWhileTheDialogIsOpenSaysSoAndLeavesItOpen) {
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(settings_.isVisible());
        tray_.menu()->actions()[1]->trigger();
        EXPECT_TRUE(settings_.isVisible());
        settings_.reject();
    });
    tray_.menu()->actions()[1]->trigger(); // returns when the dialog closes
    EXPECT_FALSE(settings_.isVisible());
    EXPECT_EQ(errors_, std::vector<std::string>{"The settings dialog is already open."});
}

// The real question box: text, caption, buttons, no icon, and No as the answer to Enter.
TEST_F(TrayIconTest, CerrarAsksWithNoAsTheDefault) {
    QSignalSpy confirmed(&tray_, &App::TrayIcon::quitConfirmed);
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->text(), QStringLiteral("¿Desea cerrar Vestrak?"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Responda"));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        ASSERT_EQ(box->buttons().size(), 2);
        EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QStringLiteral("&Sí"));
        EXPECT_EQ(box->button(QMessageBox::No)->text(), QStringLiteral("&No"));
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        // Wide enough for the caption (14 pixels) centred in a title bar the toolkit draws
        // itself, clear of its buttons (some 90 pixels at the right).
        QFont font = QApplication::font("QMdiSubWindowTitleBar");
        font.setPixelSize(14);
        EXPECT_GE((box->width() - QFontMetrics(font).horizontalAdvance(box->windowTitle())) / 2, 90);
        QTest::keyClick(box, Qt::Key_Return);
    });
    tray_.menu()->actions()[3]->trigger();
    EXPECT_TRUE(seen);
    EXPECT_EQ(confirmed.count(), 0);
}

TEST_F(TrayIconTest, CerrarAnsweredYesConfirmsTheQuit) {
    QSignalSpy confirmed(&tray_, &App::TrayIcon::quitConfirmed);
    App::TrayIcon::setQuitQuestionHook([] { return QMessageBox::Yes; });
    tray_.askToQuit();
    EXPECT_EQ(confirmed.count(), 1);
    App::TrayIcon::setQuitQuestionHook([] { return QMessageBox::No; });
    tray_.askToQuit();
    EXPECT_EQ(confirmed.count(), 1);
}

} // namespace
