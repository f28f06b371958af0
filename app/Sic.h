#pragma once
// One instance per user and login session, keyed by the executable's file name.

#include <QObject>
#include <functional>

// Runs first in main(). Returns in the first instance; in a second start it tells the first
// instance and ends the process with exit code 0.
void CheckSingleInstance();

// Sits on the main form and raises OnSecondRun when a second start has announced itself.
class TSingleInstance final : public QObject {
    Q_OBJECT
public:
    explicit TSingleInstance(QObject* owner);
    ~TSingleInstance() override;

    std::function<void(TSingleInstance* sender)> OnSecondRun;
};
