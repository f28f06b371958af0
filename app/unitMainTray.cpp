// The tray icon and its menu: "Procesos" (the default item, also run by a double-click on the
// icon), "Configurar...", a separator and "Cerrar".
#include "unitMainTray.h"
#include "unitMain.h"

#include "ErrorBox.h"
#include "Exceptions.h"
#include "unitHost.h"
#include "unitProcess.h"

#include <QAction>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

// The icons are compiled into the app library; a static library must register them itself.
static void InitIconResources() {
    Q_INIT_RESOURCE(vestrak);
}

namespace {
std::function<QMessageBox::StandardButton()> g_closeQuestionHook;

QIcon VestrakIcon() {
    InitIconResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48})
        icon.addFile(QStringLiteral(":/icons/vestrak-%1.png").arg(size), QSize(size, size));
    return icon;
}

// Yes/No with No as the default button and no icon; the program's texts are Spanish, so are
// the buttons'.
QMessageBox::StandardButton AskToClose() {
    if (g_closeQuestionHook)
        return g_closeQuestionHook();
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Responda"), QStringLiteral("¿Desea cerrar Vestrak?"),
                    QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Sí"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&No"));
    for (QAbstractButton* button : box.buttons())
        button->setIcon(QIcon()); // some styles decorate Yes/No; the question has no icons
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
} // namespace

void SetCloseQuestionHook(std::function<QMessageBox::StandardButton()> hook) {
    g_closeQuestionHook = std::move(hook);
}

void TForm1::CreateTrayIcon() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* N1 = PopupMenu1->addAction(QStringLiteral("Procesos"));
    QFont bold = N1->font();
    bold.setBold(true);
    N1->setFont(bold);
    PopupMenu1->setDefaultAction(N1);
    QAction* C1 = PopupMenu1->addAction(QStringLiteral("Configurar..."));
    PopupMenu1->addSeparator();
    QAction* C2 = PopupMenu1->addAction(QStringLiteral("Cerrar"));
    connect(N1, &QAction::triggered, this, [this] { Guarded([this] { N1Click(); }); });
    connect(C1, &QAction::triggered, this, [this] { Guarded([this] { C1Click(); }); });
    connect(C2, &QAction::triggered, this, [this] { Guarded([this] { C2Click(); }); });

    // Without a display (Qt's offscreen platform) there is no tray to show the icon in, and the
    // platform has no tray support to hook into.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    RxTrayIcon1 = new QSystemTrayIcon(VestrakIcon(), this);
    RxTrayIcon1->setToolTip(QStringLiteral("Polmar OsiriX/Horos for Windows"));
    // The tray shows the menu on a right-click by itself.
    RxTrayIcon1->setContextMenu(PopupMenu1);
    connect(RxTrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A double-click runs the default item if it is enabled; a single click does nothing.
        if (reason != QSystemTrayIcon::DoubleClick)
            return;
        QAction* item = PopupMenu1->defaultAction();
        if (item && item->isEnabled())
            item->trigger();
    });
    RxTrayIcon1->show();
}

void TForm1::N1Click() {
    if (!frmProcess)
        return;
    if (frmProcess->isVisible()) {
        frmProcess->setWindowState(frmProcess->windowState() & ~Qt::WindowMinimized);
        frmProcess->raise();
        frmProcess->activateWindow();
        return;
    }
    frmProcess->show();
    frmProcess->raise();
    frmProcess->activateWindow();
}

void TForm1::C1Click() {
    if (!fConfig)
        return;
    // The dialog is open already (its modal loop runs further down this thread's stack).
    if (fConfig->isVisible())
        throw Exception("Cannot make a visible window modal");
    fConfig->exec();
}

void TForm1::C2Click() {
    if (AskToClose() == QMessageBox::Yes)
        close();
}
