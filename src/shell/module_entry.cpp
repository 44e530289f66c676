#include "shell/module_entry.h"

#include <atomic>
#include <cstdio>

#include "platform/platform.h"
#include "shell/log.h"

namespace quorvane {
namespace {

// Starts of the socket layer that this module made and has not released yet.
// The socket layer counts starts for the whole process, so the module must
// release exactly its own: a thread-end notice also arrives for threads that
// were running before the module was loaded, and releasing for those would
// take away a start made by the host.
std::atomic<std::int32_t> g_startsOutstanding{0};

bool StartSocketLayerOnce() {
    if (platform::StartSocketLayer() != 0) {
        LogLine("socket initialize failed. ");
        return false;
    }
    g_startsOutstanding.fetch_add(1);
    return true;
}

void ReleaseOneStart() {
    std::int32_t n = g_startsOutstanding.load();
    while (n > 0) {
        if (g_startsOutstanding.compare_exchange_weak(n, n - 1)) {
            platform::StopSocketLayer();
            return;
        }
    }
}

void OnProcessAttach() {
    platform::CreateThreadFlag();
    // The process start belongs to no thread: it is released at unload, not
    // when the loading thread ends.
    StartSocketLayerOnce();
}

void OnThreadAttach() {
    if (StartSocketLayerOnce()) platform::SetThreadFlag(true);
}

void OnThreadDetach() {
    if (!platform::ThreadFlag()) return;
    platform::SetThreadFlag(false);
    ReleaseOneStart();
}

void OnProcessDetach() {
    // Log lines go through the C runtime's shared standard output, which is
    // buffered when it is a pipe or a file: they are out at the latest now,
    // even if the host then ends without flushing (TerminateProcess, _exit).
    std::fflush(stdout);
    // The loader sends no thread-end notices on unload: release the process
    // start and every thread start still outstanding.
    for (std::int32_t n = g_startsOutstanding.exchange(0); n > 0; --n) {
        platform::StopSocketLayer();
    }
    platform::DestroyThreadFlag();
}

}  // namespace

int ModuleEntry(std::uint32_t reason) {
    switch (reason) {
        case platform::kProcessAttach:
            OnProcessAttach();
            break;
        case platform::kThreadAttach:
            OnThreadAttach();
            break;
        case platform::kThreadDetach:
            OnThreadDetach();
            break;
        case platform::kProcessDetach:
            OnProcessDetach();
            break;
        default:
            break;
    }
    return 1;
}

}  // namespace quorvane
