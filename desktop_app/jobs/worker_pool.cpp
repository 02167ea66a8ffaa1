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
    std::wstring wide(name.begin(), name.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
#else
    // Linux keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace pavro
