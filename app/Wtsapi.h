#pragma once
// Session-change notifications. Events reach the main thread's message hook
// (TForm1::HandleAppMessage) as message WM_WTSSESSION_CHANGE with the event code in wParam.

#include <cstdint>

class QObject;

inline constexpr unsigned WM_WTSSESSION_CHANGE = 689;

enum : unsigned {
    WTS_CONSOLE_CONNECT = 1,
    WTS_CONSOLE_DISCONNECT = 2,
    WTS_REMOTE_CONNECT = 3,
    WTS_REMOTE_DISCONNECT = 4,
    WTS_SESSION_LOGON = 5,
    WTS_SESSION_LOGOFF = 6,
    WTS_SESSION_LOCK = 7,
    WTS_SESSION_UNLOCK = 8,
    WTS_SESSION_REMOTE_CONTROL = 9,
};

inline constexpr std::uint32_t NOTIFY_FOR_THIS_SESSION = 0;

// A message as the main thread's loop takes it from its queue.
struct TMsg {
    QObject* hwnd = nullptr;
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// Asks for the session's change notifications to be posted to Wnd. False, and nothing else,
// when the session service cannot be reached.
bool RegisterSessionNotification(QObject* Wnd, std::uint32_t Flags);

// Posts one session-change message for Wnd to the main thread's queue; safe from any thread.
void PostSessionChange(QObject* Wnd, unsigned code);

// The event that carries a posted message through Qt's queue; the application-wide event
// filter installed by the main form turns it back into a TMsg.
int AppMessageEventType();
const TMsg* AppMessageFromEvent(const void* qevent);
