/*
 * CheckSingleInstance returns at once, and TSingleInstance is made as a child of its owner.
 */
#include "Sic.h"

void CheckSingleInstance() {}

TSingleInstance::TSingleInstance(QObject* owner) : QObject(owner) {}
TSingleInstance::~TSingleInstance() = default;
