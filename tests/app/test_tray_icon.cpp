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
        SetErrorBoxHook([this](const std::string& text) { errors.push_back(text); });
    }
    void TearDown() override {
        SetErrorBoxHook({});
        TrayIcon::setQuitQuestionHook({});
    }

    std::vector<std::string> pending;
    ActivityWindow activity{pending};
    SettingsDialog settings;
    TrayIcon tray{&activity, &settings};
    std::vector<std::string> errors;
};

TEST_F(TrayIconTest, MenuHasItsFourEntriesWithProcesosAsDefault) {
    const QList<QAction*> actions = tray.menu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Procesos"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Configurar..."));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QStringLiteral("Cerrar"));
    EXPECT_EQ(tray.menu()->defaultAction(), actions[0]);
    EXPECT_TRUE(actions[0]->font().bold());
}

TEST_F(TrayIconTest, ProcesosShowsTheActivityWindowOnce) {
    tray.menu()->actions()[0]->trigger();
    EXPECT_TRUE(activity.isVisible());
    tray.menu()->actions()[0]->trigger(); // brought to the front, no second window
    EXPECT_TRUE(activity.isVisible());
    EXPECT_EQ(QApplication::topLevelWidgets().count(&activity), 1);
    EXPECT_TRUE(errors.empty());
    activity.close();
}

TEST_F(TrayIconTest, ConfigurarWhileTheDialogIsOpenSaysSoAndLeavesItOpen) {
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(settings.isVisible());
        tray.menu()->actions()[1]->trigger();
        EXPECT_TRUE(settings.isVisible());
        settings.reject();
    });
    tray.menu()->actions()[1]->trigger(); // returns when the dialog closes
    EXPECT_FALSE(settings.isVisible());
    EXPECT_EQ(errors, std::vector<std::string>{"The settings dialog is already open."});
}

// The real question box: text, caption, buttons, no icon, and No as the answer to Enter.
TEST_F(TrayIconTest, CerrarAsksWithNoAsTheDefault) {
    QSignalSpy confirmed(&tray, &TrayIcon::quitConfirmed);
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
    tray.menu()->actions()[3]->trigger();
    EXPECT_TRUE(seen);
    EXPECT_EQ(confirmed.count(), 0);
}

TEST_F(TrayIconTest, CerrarAnsweredYesConfirmsTheQuit) {
    QSignalSpy confirmed(&tray, &TrayIcon::quitConfirmed);
    TrayIcon::setQuitQuestionHook([] { return QMessageBox::Yes; });
    tray.askToQuit();
    EXPECT_EQ(confirmed.count(), 1);
    TrayIcon::setQuitQuestionHook([] { return QMessageBox::No; });
    tray.askToQuit();
    EXPECT_EQ(confirmed.count(), 1);
}

} // namespace
