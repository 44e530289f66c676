#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace mcukeeper {

namespace {

// The address NOTIFY_SOCKET names: a path ("/run/..."), or with a leading
// '@' a name in the abstract namespace (the '@' stands for the NUL byte it
// begins with there, and the name is not NUL-terminated). Its length in
// `length`; false when there is no such variable or it names nothing we
// can reach (empty, too long, another address family).
bool NotifyAddress(sockaddr_un& address, socklen_t& length) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return false;
    const std::size_t size = std::strlen(name);
    if (size < 2 || size > sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) {
        return false;
    }
    if (name[0] == '/' && size == sizeof address.sun_path) return false;  // no room for the NUL
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, size);
    if (name[0] == '@') address.sun_path[0] = '\0';
    length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/' ? 1 : 0));
    return true;
}

// One datagram of "KEY=VALUE" lines to the service manager's socket, sent
// without waiting: a manager that does not take it costs the keeper
// nothing. The manager learns who sent it from the credentials the kernel
// attaches. NOTIFY_SOCKET stays in the environment: a keeper notifies more
// than once in its life.
void Notify(const char* state) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!NotifyAddress(address, length)) return;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    ssize_t sent;
    do {
        sent = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    close(fd);
}

}  // namespace

bool ServiceNotifyBuiltIn() { return true; }
void NotifyReady() { Notify("READY=1\nSTATUS=serving"); }
void NotifyReloading() { Notify("RELOADING=1\nSTATUS=reloading its configuration"); }
void NotifyStopping() { Notify("STOPPING=1\nSTATUS=stopping"); }

}  // namespace mcukeeper
