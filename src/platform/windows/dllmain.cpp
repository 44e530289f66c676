// The Windows loader's entry point: hands every load, unload and thread
// notice to the module entry callback.
#include <windows.h>

#include "shell/module_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    quorvane::ModuleEntry(static_cast<std::uint32_t>(reason));
    return TRUE;
}
