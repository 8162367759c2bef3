// Every transform runs on a fresh thread with a 1 GiB stack that the caller
// joins: the sources come from arbitrary pages, and although the parser's own
// bound (core/ts/ts.h) keeps its recursion within an ordinary thread's stack,
// the margin costs only address space. An exception leaving the job becomes
// Internal here; a memory fault in the parser itself is not contained (the
// fuzz targets are the defence).

#include "core/ts/pages/ts_pages.h"

#include <pthread.h>

#include <cstring>

namespace tavelin::ts_pages {

namespace {

struct ThreadJob {
    const std::function<std::optional<std::string>()>* job = nullptr;
    std::optional<std::string> result;
    bool failed = false;
};

void* run_job(void* argument)
{
    auto* state = static_cast<ThreadJob*>(argument);
    pthread_setname_np(pthread_self(), "tavelin-ts");
    try {
        state->result = (*state->job)();
    } catch (...) {
        // The payload is dropped: only the fact reaches the caller.
        state->failed = true;
    }
    return nullptr;
}

}  // namespace

TsResult<std::optional<std::string>> run_on_thread(const std::function<std::optional<std::string>()>& job,
                                                   std::size_t stack_bytes)
{
    ThreadJob state{&job, std::nullopt, false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (code == 0)
        code = pthread_create(&thread, &attributes, run_job, &state);
    pthread_attr_destroy(&attributes);
    if (code != 0)
        return tl::unexpected(internal(std::string("cannot start the TypeScript thread: ") + std::strerror(code)));
    pthread_join(thread, nullptr);
    if (state.failed)
        return tl::unexpected(internal("the TypeScript transform failed"));
    return std::move(state.result);
}

TsResult<std::optional<std::string>> run_on_big_stack(const std::function<std::optional<std::string>()>& job)
{
    return run_on_thread(job, transform_stack_bytes);
}

TsResult<std::string> transform_on_big_stack(std::string_view source, std::string_view file,
                                             tavelin::ts::ScriptKind kind, const std::optional<base::Url>& document)
{
    auto result = run_on_big_stack([&]() -> std::optional<std::string> {
        std::string script;
        if (auto refusal = check_nesting(source)) {
            script = throw_script("Error", std::string(file) + ": " + *refusal);
        } else {
            auto js = tavelin::ts::transform(source, file, kind);
            script = js ? std::move(*js) : response_error_script(js.error());
        }
        if (!document)
            return script;
        return tavelin::ts::document_wrapper(display_url(*document), source, script);
    });
    if (!result)
        return tl::unexpected(std::move(result.error()));
    return std::move(**result);
}

}  // namespace tavelin::ts_pages
