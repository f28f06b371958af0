#pragma once
// The activity window "Actividad": one row per study the viewer is still retrieving, rebuilt on
// every showing and every second while shown. Closing it only hides it.

#include <QWidget>
#include <string>
#include <vector>

class QTableWidget;
class QTimer;

namespace App {

class ActivityWindow final : public QWidget {
    Q_OBJECT
public:
    // pendingStudies is the opener's list; the window only reads it, on the main thread.
    explicit ActivityWindow(const std::vector<std::string>& pendingStudies, QWidget* parent = nullptr);

    // Rebuilds every row from the pending studies; rows are never updated in place.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    const std::vector<std::string>& pendingStudies_;
    QTableWidget* studyList_;
    QTimer* refreshTimer_; // 1000 ms, on only while the window is shown
    bool placed_ = false;  // the outer size has been fitted once the frame was known
};

} // namespace App
