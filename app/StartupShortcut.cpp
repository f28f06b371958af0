/*
 * Defines CreateStartupShortcut with an empty body, so calling it has no effect.
 */
#include "unitMain.h"

void CreateStartupShortcut() {}
