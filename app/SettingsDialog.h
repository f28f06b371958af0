#pragma once
// The settings dialog: edits the Horos host, port and DICOM node. Opening it reloads the settings
// file; "Guardar" writes the three fields to the file (the settings in memory change at the next
// reload); "Cancelar", Esc and the close box write nothing.

#include "app/SettingsInEffect.h"

#include <QDialog>
#include <string>

namespace Widgets {
class NumericEdit;
}
class QLineEdit;
class QPushButton;

namespace App {

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    // The settings file the dialog edits; empty (the default) is the program's own settings file.
    // Tests point it into a temporary folder.
    void setSettingsPath(const std::string& path) { settingsPath_ = path; }
    // Where what the dialog reads is put in effect (the program's settings watch); by default a
    // store of the dialog's own. The store must outlive the dialog.
    void setSettingsInEffect(SettingsInEffect* inEffect) { inEffect_ = inEffect; }
    const SettingsInEffect& settingsInEffect() const { return *inEffect_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Reloads the settings file (as every load does) and fills the fields.
    void reload();
    // Writes host, port and node, in that order, to the settings file.
    void save();
    std::string settingsPath() const;

    QLineEdit* hostEdit_;
    Widgets::NumericEdit* portEdit_;
    QLineEdit* nodeEdit_;
    QPushButton* saveButton_;
    QPushButton* cancelButton_;
    std::string settingsPath_;
    SettingsInEffect ownInEffect_;
    SettingsInEffect* inEffect_ = &ownInEffect_;
};

} // namespace App
