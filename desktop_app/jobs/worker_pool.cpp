// Thread naming for the worker pools.
#include "desktop_app/jobs/worker_pool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace pavro {

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
    // Windows 10 1607 and later name threads; MinGW's headers do not declare
    // the call, so it is looked up once, and older systems go without names.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) {
        const std::wstring wide(name.begin(), name.end());
        set_description(GetCurrentThread(), wide.c_str());
    }
#else
    // Linux keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace pavro
