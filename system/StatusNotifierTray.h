#pragma once

namespace System {

// Which kind of tray the desktop offers.

// True when a StatusNotifierItem host (a tray that takes icons over D-Bus) is registered on the
// user's session bus. The toolkit asks the same question when it makes a tray icon and then
// uses that protocol; otherwise it embeds the icon in an XEmbed tray, if there is one. Never
// waits on the bus for more than a moment.
bool statusNotifierHostPresent();

} // namespace System
