#include "app/TrayIcon.h"

#include "app/ActivityWindow.h"
#include "widgets/ErrorBox.h"
#include "app/SettingsDialog.h"
#include "core/Exceptions.h"
#include "system/StatusNotifierTray.h"
#include "system/TrayWatch.h"
#include "system/XEmbedTrayWatch.h"
#include "app/TrayDoubleClick.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStyleHints>
#include <QSystemTrayIcon>

// The icons are compiled into the app library; a static library must register them itself, and
// outside every namespace (the registration function is a global one).
static void initIconResources() {
    Q_INIT_RESOURCE(vestrak);
}

namespace App {

namespace {
std::function<QMessageBox::StandardButton()> g_quitQuestionHook;

const QString kToolTip = QStringLiteral("Polmar OsiriX/Horos for Linux");

// Trays that show XEmbed icons through a proxy take the embedded window's title for the tooltip.
// The toolkit makes that window (again whenever a tray comes back) with an empty title, which
// the X server then sees as the application's name; the title is set as soon as the window
// exists, before the window asks the tray to embed it.
class XEmbedIconTitle final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WinIdChange && watched->inherits("QSystemTrayIconSys"))
            static_cast<QWidget*>(watched)->setWindowTitle(kToolTip);
        return false;
    }
};

// The quit question while it is open: one at a time, however many times it is asked for.
QPointer<QMessageBox> g_openQuitQuestion;

// Yes/No with No as the default button and no icon; the program's texts are Spanish, so are
// the buttons'.
QMessageBox::StandardButton askQuitQuestion() {
    if (g_quitQuestionHook)
        return g_quitQuestionHook();
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Responda"), QStringLiteral("¿Desea cerrar Vestrak?"),
                    QMessageBox::Yes | QMessageBox::No);
    box.setObjectName(QStringLiteral("quitQuestion"));
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Sí"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&No"));
    for (QAbstractButton* button : box.buttons())
        button->setIcon(QIcon()); // some styles decorate Yes/No; the question has no icons
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    Widgets::keepCaptionReadable(box);
    g_openQuitQuestion = &box;
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
} // namespace

QIcon TrayIcon::applicationIcon() {
    initIconResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48})
        icon.addFile(QStringLiteral(":/icons/vestrak-%1.png").arg(size), QSize(size, size));
    return icon;
}

void TrayIcon::setQuitQuestionHook(std::function<QMessageBox::StandardButton()> hook) {
    g_quitQuestionHook = std::move(hook);
}

TrayIcon::TrayIcon(ActivityWindow* activityWindow, SettingsDialog* settingsDialog, QObject* parent)
    : QObject(parent), activityWindow_(activityWindow), settingsDialog_(settingsDialog),
      menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName(QStringLiteral("trayMenu"));
    QAction* activity = menu_->addAction(QStringLiteral("Procesos"));
    activity->setObjectName(QStringLiteral("showActivityAction"));
    QFont bold = activity->font();
    bold.setBold(true);
    activity->setFont(bold);
    menu_->setDefaultAction(activity);
    QAction* settings = menu_->addAction(QStringLiteral("Configurar..."));
    settings->setObjectName(QStringLiteral("openSettingsAction"));
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Cerrar"));
    quit->setObjectName(QStringLiteral("quitAction"));
    connect(activity, &QAction::triggered, this, [this] { Widgets::guarded([this] { showActivity(); }); });
    connect(settings, &QAction::triggered, this, [this] { Widgets::guarded([this] { openSettings(); }); });
    connect(quit, &QAction::triggered, this, [this] { Widgets::guarded([this] { askToQuit(); }); });

    // Without a display there is no tray to show the icon in, and the platform has no tray
    // support to hook into.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    // Asked just before the toolkit asks the same when it makes the icon and picks the protocol.
    const bool statusNotifier = System::statusNotifierHostPresent();
    if (statusNotifier || System::xEmbedTrayPresent()) {
        makeIcon(statusNotifier);
        return;
    }
    // No tray yet: started at log-in, the program may be up before the panel. The toolkit settles
    // the protocol once, when the first icon is made, so none is made before the first tray of
    // either kind is there. Until then, or on a desktop without any tray, the menu's commands stay
    // reachable through the menu entry's actions.
    auto* watch = new System::TrayWatch(this);
    connect(watch, &System::TrayWatch::trayAppeared, this, [this, watch] {
        watch->deleteLater();
        makeIcon(System::statusNotifierHostPresent());
    });
}

void TrayIcon::makeIcon(bool statusNotifier) {
    icon_ = new QSystemTrayIcon(applicationIcon(), this);
    icon_->setToolTip(kToolTip);
    // A tray that comes back later (XEmbed) gets a new window: the filter stays for the run.
    if (!statusNotifier && QGuiApplication::platformName() == QLatin1String("xcb"))
        QApplication::instance()->installEventFilter(new XEmbedIconTitle(this));
    // The tray shows the menu on a right-click by itself.
    icon_->setContextMenu(menu_.get());
    doubleClick_ = std::make_unique<TrayDoubleClick>(statusNotifier);
    clock_.start();
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A double-click runs the default item if it is enabled; a single click does nothing.
        if (!doubleClick_->report(reason, clock_.elapsed(),
                                  QGuiApplication::styleHints()->mouseDoubleClickInterval()))
            return;
        QAction* item = menu_->defaultAction();
        if (item && item->isEnabled())
            item->trigger();
    });
    icon_->show();
}

// The icon goes before its menu.
TrayIcon::~TrayIcon() {
    delete icon_;
}

void TrayIcon::showActivity() {
    if (activityWindow_->isVisible()) {
        activityWindow_->setWindowState(activityWindow_->windowState() & ~Qt::WindowMinimized);
        activityWindow_->raise();
        activityWindow_->activateWindow();
        return;
    }
    activityWindow_->show();
    activityWindow_->raise();
    activityWindow_->activateWindow();
}

void TrayIcon::openSettings() {
    // The dialog is open already (its modal loop runs further down this thread's stack): the user
    // is shown where it is, and told why no second one opens.
    if (settingsDialog_->isVisible()) {
        settingsDialog_->raise();
        settingsDialog_->activateWindow();
        throw Core::Exception("The settings dialog is already open");
    }
    settingsDialog_->exec();
}

void TrayIcon::askToQuit() {
    // Asked again while the question is open (its event loop runs the next notices): the open
    // one comes to the front instead of a second box on top of it.
    if (g_openQuitQuestion) {
        g_openQuitQuestion->raise();
        g_openQuitQuestion->activateWindow();
        return;
    }
    if (askQuitQuestion() == QMessageBox::Yes)
        emit quitConfirmed();
}

} // namespace App
