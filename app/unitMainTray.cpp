// Tray icon and its menu.
#include "unitMain.h"

void TForm1::CreateTrayIcon() {}
void TForm1::N1Click() {}
void TForm1::C1Click() {}
void TForm1::C2Click() {}
