#pragma once
// The settings dialog: edits the Horos host, port and DICOM node. Opening it reloads the
// settings file; "Guardar" writes the three fields to the file (the settings in memory change
// at the next reload); "Cancelar", Esc and the close box write nothing.

#include <QDialog>
#include <string>

class NumericEdit;
class QLabel;
class QLineEdit;
class QPushButton;

class TfConfig final : public QDialog {
    Q_OBJECT
public:
    explicit TfConfig(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* edHost = nullptr;
    QLabel* Label2 = nullptr;
    NumericEdit* cePort = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* edNode = nullptr;
    QPushButton* Button1 = nullptr; // "Guardar": default button, result OK
    QPushButton* Button2 = nullptr; // "Cancelar": Esc, result Cancel

    // Reloads the settings file (as LoadSettings does) and fills the fields.
    void FormShow();
    // Writes host, port and node, in that order, to the settings file.
    void Button1Click();

    // The settings file the dialog edits; empty (the default) is the one beside the executable.
    // Tests point it into a temporary folder.
    void SetSettingsPath(const std::string& path) { settingsPath_ = path; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string SettingsPath() const;

    std::string settingsPath_;
};

extern TfConfig* fConfig;
