#include "base/service_notify.h"

#if MCUKEEPER_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace mcukeeper {

namespace {

// NOTIFY_SOCKET stays in the environment (unset_environment 0): a keeper
// notifies more than once in its life.
void Notify(const char* state) {
#if MCUKEEPER_WITH_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

}  // namespace

bool ServiceNotifyBuiltIn() { return MCUKEEPER_WITH_SYSTEMD != 0; }
void NotifyReady() { Notify("READY=1\nSTATUS=serving"); }
void NotifyReloading() { Notify("RELOADING=1\nSTATUS=reloading its configuration"); }
void NotifyStopping() { Notify("STOPPING=1\nSTATUS=stopping"); }

}  // namespace mcukeeper
