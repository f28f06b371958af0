#pragma once
// The activity window: one row per study that Horos is still retrieving (PendingStudies),
// rebuilt on every showing and every second while shown. Closing it only hides it.

#include <QWidget>
#include <string>
#include <vector>

class QTableWidget;
class QTimer;

class TfrmProcess final : public QWidget {
    Q_OBJECT
public:
    explicit TfrmProcess(const std::vector<std::string>& pendingStudies, QWidget* parent = nullptr);

    QTableWidget* ListView1 = nullptr; // columns "Inicio", "UID", "Estado"
    QTimer* Timer1 = nullptr;          // 1000 ms, on only while the window is shown

    void FormShow();
    void FormHide();
    void Timer1Timer();
    // Rebuilds every row from PendingStudies; rows are never updated in place.
    void RefreshActivity();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    const std::vector<std::string>& pendingStudies_;
    bool placed_ = false; // the outer size has been fitted once the frame was known
};

extern TfrmProcess* frmProcess;
