// Linked into every sanitized program that runs Qt WebEngine. The reports
// named here are Qt WebEngine's, fontconfig's and Mesa's own, never ours: the
// engine's page tear-down deletes through a base pointer of another size,
// and those libraries keep process-lifetime allocations they never free.

#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" {

const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

// Mesa's GLX library and its DRI driver (swrast_dri.so under Xvfb) are
// unloaded when the display closes, before the leak check runs at exit: the
// check then cannot see the driver's globals that still hold its
// allocations and reports them as leaks of an unknown module, and the
// threads' storage of both libraries, which have thread-locals, is gone
// under the check's scan of each thread. Either ended a clean quit with
// status 1. They stay loaded instead, which costs nothing but their mapping.
int dlclose(void* handle)
{
    static const auto next = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
    link_map* library = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &library) == 0 && library != nullptr && library->l_name != nullptr &&
        (std::strstr(library->l_name, "/dri/") != nullptr || std::strstr(library->l_name, "/libGLX_mesa.") != nullptr))
        return 0;
    return next(handle);
}
}
