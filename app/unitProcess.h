#pragma once
// The activity window: the studies being retrieved.

#include <QWidget>
#include <string>
#include <vector>

class TfrmProcess final : public QWidget {
    Q_OBJECT
public:
    explicit TfrmProcess(const std::vector<std::string>& pendingStudies, QWidget* parent = nullptr);

private:
    const std::vector<std::string>& pendingStudies_;
};

extern TfrmProcess* frmProcess;
