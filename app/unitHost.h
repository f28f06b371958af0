#pragma once
// The settings dialog.

#include <QDialog>

class TfConfig final : public QDialog {
    Q_OBJECT
public:
    explicit TfConfig(QWidget* parent = nullptr);
};

extern TfConfig* fConfig;
