#include "system/TrayWatch.h"

#include "system/StatusNotifierHostWatch.h"
#include "system/XEmbedTrayWatch.h"

namespace System {

TrayWatch::TrayWatch(QObject* parent) : QObject(parent) {
    auto* statusNotifier = new StatusNotifierHostWatch(this);
    auto* xembed = new XEmbedTrayWatch(this);
    // The first report ends both watches, so the other kind's later arrival says nothing.
    const auto appeared = [this, statusNotifier, xembed] {
        statusNotifier->disconnect(this);
        xembed->disconnect(this);
        statusNotifier->deleteLater();
        xembed->deleteLater();
        emit trayAppeared();
    };
    connect(statusNotifier, &StatusNotifierHostWatch::hostAppeared, this, appeared);
    connect(xembed, &XEmbedTrayWatch::trayAppeared, this, appeared);
}

} // namespace System
