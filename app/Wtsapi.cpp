#include "Wtsapi.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
class AppMessageEvent final : public QEvent {
public:
    explicit AppMessageEvent(const TMsg& msg) : QEvent(static_cast<QEvent::Type>(AppMessageEventType())), Msg(msg) {}
    TMsg Msg;
};
} // namespace

int AppMessageEventType() {
    static const int type = QEvent::registerEventType();
    return type;
}

const TMsg* AppMessageFromEvent(const void* qevent) {
    auto* ev = static_cast<const QEvent*>(qevent);
    if (ev->type() != AppMessageEventType())
        return nullptr;
    return &static_cast<const AppMessageEvent*>(ev)->Msg;
}

void PostSessionChange(QObject* Wnd, unsigned code) {
    TMsg msg;
    msg.hwnd = Wnd;
    msg.message = WM_WTSSESSION_CHANGE;
    msg.wParam = code;
    QCoreApplication::postEvent(Wnd, new AppMessageEvent(msg));
}

bool RegisterSessionNotification(QObject* /*Wnd*/, std::uint32_t /*Flags*/) {
    // Session-service registration comes with the session-change work.
    return false;
}
