#include "unitHost.h"

TfConfig* fConfig = nullptr;

TfConfig::TfConfig(QWidget* parent) : QDialog(parent) {}
