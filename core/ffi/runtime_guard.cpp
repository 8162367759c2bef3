/*
 * Refuses blocking calls made on a runtime thread and keeps a runtime's destructor off the thread
 * that drops the last reference.
 */
#include "core/ffi/runtime_guard.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavelin::ffi {

void check_off_runtime(const char* operation)
{
    if (!base::Runtime::on_runtime_thread())
        return;
    std::fprintf(stderr, "tavelin: %s called on a core runtime thread\n", operation);
    std::abort();
}

std::shared_ptr<base::Runtime> share_runtime(std::unique_ptr<base::Runtime> runtime)
{
    // The deleter captures a plain pointer, so the new thread alone owns the runtime.
    return std::shared_ptr<base::Runtime>(
        runtime.release(), [](base::Runtime* released) { std::thread([released] { delete released; }).detach(); });
}

}  // namespace tavelin::ffi
