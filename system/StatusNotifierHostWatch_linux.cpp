// A host shows up either as the watcher's name appearing on the bus (with a host registered
// already) or as the watcher's StatusNotifierHostRegistered signal; either way the watcher is
// asked again, so a stray signal from elsewhere cannot make an icon nobody shows.
#include "system/StatusNotifierHostWatch.h"

#include "system/StatusNotifierTray.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QMetaObject>

namespace System {

namespace {
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
} // namespace

StatusNotifierHostWatch::StatusNotifierHostWatch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto* names = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(names, &QDBusServiceWatcher::serviceRegistered, this, &StatusNotifierHostWatch::check);
    bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(check()));
    // Whatever came before the subscriptions above is seen by this first look.
    QMetaObject::invokeMethod(this, &StatusNotifierHostWatch::check, Qt::QueuedConnection);
}

void StatusNotifierHostWatch::check() {
    if (reported_ || !statusNotifierHostPresent())
        return;
    reported_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.disconnect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                   SLOT(check()));
    emit hostAppeared();
}

} // namespace System
