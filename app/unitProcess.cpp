#include "unitProcess.h"

TfrmProcess* frmProcess = nullptr;

TfrmProcess::TfrmProcess(const std::vector<std::string>& pendingStudies, QWidget* parent)
    : QWidget(parent), pendingStudies_(pendingStudies) {}
