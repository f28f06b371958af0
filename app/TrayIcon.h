#pragma once
// The program's face: an icon in the tray with its menu. "Procesos" (the default item, also run
// by a double-click on the icon, or on a StatusNotifierItem tray by two clicks within the
// double-click interval) shows the activity window, "Configurar..." opens the settings dialog,
// "Cerrar" asks whether to close the program.

#include <QElapsedTimer>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace App {

class ActivityWindow;
class SettingsDialog;
class TrayDoubleClick;

class TrayIcon final : public QObject {
    Q_OBJECT
public:
    // Without a display (Qt's offscreen platform) there is no icon, only the menu and its
    // commands; without a tray, not before the first tray (StatusNotifierItem or XEmbed) is there.
    TrayIcon(ActivityWindow* activityWindow, SettingsDialog* settingsDialog, QObject* parent = nullptr);
    ~TrayIcon() override;

    QMenu* menu() const { return menu_.get(); }

    // Vestrak's icon in the sizes it comes in: the tray's, and every window's.
    static QIcon applicationIcon();

    // Tests answer the close question themselves (Yes or No) instead of the box being shown; an
    // empty function restores the box.
    static void setQuitQuestionHook(std::function<QMessageBox::StandardButton()> hook);

public slots:
    // Shows the activity window, or brings it to the front when it is shown already.
    void showActivity();
    // Shows the settings dialog modally; raises when it is open already.
    void openSettings();
    // Asks "¿Desea cerrar Vestrak?" (No is the default) and emits quitConfirmed() on Yes; while
    // the question is open, brings it to the front instead of asking a second time.
    void askToQuit();

signals:
    void quitConfirmed();

private:
    void makeIcon(bool statusNotifier);

    ActivityWindow* activityWindow_;
    SettingsDialog* settingsDialog_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    std::unique_ptr<TrayDoubleClick> doubleClick_;
    QElapsedTimer clock_;
};

} // namespace App
