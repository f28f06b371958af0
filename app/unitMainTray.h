#pragma once
// The question that "Cerrar" asks before ending the program, behind a seam for tests.

#include <QMessageBox>
#include <functional>

// Tests answer the close question themselves (Yes or No) instead of the box being shown; an
// empty function restores the box.
void SetCloseQuestionHook(std::function<QMessageBox::StandardButton()> hook);
