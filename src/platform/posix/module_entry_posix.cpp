// Drives the module entry callback from the shared object's load and unload,
// the POSIX counterpart of the Windows loader calling DllMain. POSIX loaders
// send no thread notices, so only the process events arrive here.
#include "platform/platform.h"
#include "shell/module_entry.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    quorvane::ModuleEntry(quorvane::platform::kProcessAttach);
}

__attribute__((destructor)) void OnLibraryUnload() {
    quorvane::ModuleEntry(quorvane::platform::kProcessDetach);
}

}  // namespace
