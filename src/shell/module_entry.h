// The module entry callback: starts and releases the socket layer as the
// module is loaded and unloaded and as the host's threads start and end.
#ifndef QUORVANE_SHELL_MODULE_ENTRY_H
#define QUORVANE_SHELL_MODULE_ENTRY_H

#include <cstdint>

namespace quorvane {

// Handles one loader notice (a platform::ModuleEvent value; others are
// ignored). Always returns 1: loading never fails because the socket layer
// could not start.
int ModuleEntry(std::uint32_t reason);

}  // namespace quorvane

#endif
