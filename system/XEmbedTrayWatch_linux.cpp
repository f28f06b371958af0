// The toolkit's own X connection is used: its root window already selects StructureNotify (where
// tray managers announce themselves), and its events pass the application's native event filters.
#include "system/XEmbedTrayWatch.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <cstdlib>
#include <xcb/xcb.h>

namespace System {

namespace {

xcb_connection_t* toolkitConnection() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application)
        return nullptr;
    auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const QByteArray& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.constData()),
        nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The selection of the default screen, the one the toolkit's tray icon docks on.
xcb_atom_t traySelection(xcb_connection_t* connection) {
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen) != 0)
        std::free(host);
    return atom(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
}

bool selectionOwned(xcb_connection_t* connection, xcb_atom_t selection) {
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!reply)
        return false;
    const bool owned = reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

} // namespace

bool xEmbedTrayPresent() {
    xcb_connection_t* connection = toolkitConnection();
    return connection && selectionOwned(connection, traySelection(connection));
}

// Sees the MANAGER messages of the tray selection among the toolkit's X events and has the
// watch look again; it never takes an event away from the toolkit.
class XEmbedTrayWatch::ManagerMessages final : public QAbstractNativeEventFilter {
public:
    ManagerMessages(XEmbedTrayWatch* watch, xcb_atom_t manager, xcb_atom_t selection)
        : watch_(watch), manager_(manager), selection_(selection) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~ManagerMessages() override {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    ManagerMessages(const ManagerMessages&) = delete;
    ManagerMessages& operator=(const ManagerMessages&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->type == manager_ && client->format == 32 && client->data.data32[1] == selection_)
            QMetaObject::invokeMethod(watch_, &XEmbedTrayWatch::check, Qt::QueuedConnection);
        return false;
    }

    xcb_atom_t selection() const { return selection_; }

private:
    XEmbedTrayWatch* watch_;
    xcb_atom_t manager_;
    xcb_atom_t selection_;
};

XEmbedTrayWatch::XEmbedTrayWatch(QObject* parent) : QObject(parent) {
    xcb_connection_t* connection = toolkitConnection();
    if (!connection)
        return;
    const xcb_atom_t manager = atom(connection, "MANAGER");
    const xcb_atom_t selection = traySelection(connection);
    if (manager == XCB_ATOM_NONE || selection == XCB_ATOM_NONE)
        return;
    messages_ = std::make_unique<ManagerMessages>(this, manager, selection);
    // A tray that took the selection before the filter was in place is seen by this first look.
    QMetaObject::invokeMethod(this, &XEmbedTrayWatch::check, Qt::QueuedConnection);
}

XEmbedTrayWatch::~XEmbedTrayWatch() = default;

void XEmbedTrayWatch::check() {
    xcb_connection_t* connection = toolkitConnection();
    if (reported_ || !messages_ || !connection || !selectionOwned(connection, messages_->selection()))
        return;
    reported_ = true;
    messages_.reset();
    emit trayAppeared();
}

} // namespace System
