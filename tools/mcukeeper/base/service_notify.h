// Tells the service manager where the keeper is in its life, through the
// socket it names in NOTIFY_SOCKET (systemd's Type=notify): ready once the
// listener is bound and the store open, reloading and ready again around a
// reload of its configuration, stopping once a stop has begun. Each is one
// datagram, sent without waiting. Nothing happens when the keeper was not
// started by a service manager (no NOTIFY_SOCKET).
#ifndef MCUKEEPER_BASE_SERVICE_NOTIFY_H
#define MCUKEEPER_BASE_SERVICE_NOTIFY_H

namespace mcukeeper {

// Whether this build can notify at all (always, on Linux).
bool ServiceNotifyBuiltIn();
void NotifyReady();
void NotifyReloading();
void NotifyStopping();

}  // namespace mcukeeper

#endif  // MCUKEEPER_BASE_SERVICE_NOTIFY_H
