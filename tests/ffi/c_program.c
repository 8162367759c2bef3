/* A C11 program that links only libtavelin_core.so and speaks the core
 * interface by hand: the structure layouts, the contract version, the buffer
 * rules, and callbacks through tables of its own. Exits 0 when every check
 * holds. */

#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavelin_ffi.h"
#include "tests/ffi/golden_bytes.h"

static int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static int hex_digit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

static size_t from_hex(const char* hex, uint8_t* out, size_t capacity)
{
    size_t n = 0;
    for (; hex[0] != '\0' && hex[1] != '\0' && n < capacity; hex += 2)
        out[n++] = (uint8_t)(hex_digit(hex[0]) * 16 + hex_digit(hex[1]));
    return n;
}

static CoreCallStatus fresh_status(void)
{
    CoreCallStatus status;
    memset(&status, 0, sizeof status);
    return status;
}

static CoreBuffer copy_bytes(const uint8_t* bytes, size_t n)
{
    CoreCallStatus status = fresh_status();
    BorrowedBytes borrowed;
    borrowed.len = (int32_t)n;
    borrowed.data = bytes;
    CoreBuffer out = ffi_tavelin_ffi_corebuffer_from_bytes(borrowed, &status);
    CHECK(status.code == 0);
    return out;
}

static CoreBuffer copy_hex(const char* hex)
{
    uint8_t bytes[256];
    size_t n = from_hex(hex, bytes, sizeof bytes);
    return copy_bytes(bytes, n);
}

static CoreBuffer copy_text(const char* text)
{
    return copy_bytes((const uint8_t*)text, strlen(text));
}

static void release(CoreBuffer buffer)
{
    CoreCallStatus status = fresh_status();
    ffi_tavelin_ffi_corebuffer_free(buffer, &status);
    CHECK(status.code == 0);
}

static int holds_hex(CoreBuffer buffer, const char* hex)
{
    uint8_t bytes[256];
    size_t n = from_hex(hex, bytes, sizeof bytes);
    return buffer.len == n && (n == 0 || memcmp(buffer.data, bytes, n) == 0);
}

static int holds_text(CoreBuffer buffer, const char* text)
{
    return buffer.len == strlen(text) && memcmp(buffer.data, text, buffer.len) == 0;
}

/* A fresh call reference on the store, as every method takes one. */
static uint64_t call_ref(uint64_t store)
{
    CoreCallStatus status = fresh_status();
    uint64_t handle = tavelin_ffi_fn_clone_tavelinstore(store, &status);
    CHECK(status.code == 0);
    return handle;
}

/* Calls record_visit with `hex` and expects status 2 with `message`. */
static void refuse_visit(uint64_t store, const char* hex, const char* message)
{
    CoreCallStatus status = fresh_status();
    (void)tavelin_ffi_fn_method_tavelinstore_record_visit(call_ref(store), copy_hex(hex), &status);
    CHECK(status.code == 2);
    if (message != NULL)
        CHECK(holds_text(status.errorBuf, message));
    release(status.errorBuf);
}

/* The count of history entries search_history finds for blank text. */
static uint32_t history_count(uint64_t store)
{
    CoreCallStatus status = fresh_status();
    CoreBuffer found = tavelin_ffi_fn_method_tavelinstore_search_history(call_ref(store), copy_text(""), 10, 1, &status);
    CHECK(status.code == 0 && found.len >= 4);
    uint32_t count = found.len >= 4 ? ((uint32_t)found.data[0] << 24 | (uint32_t)found.data[1] << 16 |
                                       (uint32_t)found.data[2] << 8 | found.data[3])
                                    : 0;
    release(found);
    return count;
}

/* url "https://a.test/", title "", Link, no session, at 1000 ms. */
#define VISIT_HEX "0000000f68747470733a2f2f612e746573742f" "00000000" "00000002" "00" "0100000000000003e8"
/* Chrome, "Default", a folder that is not there, no full disk access. */
#define SOURCE_HEX(browser) browser "00000007" "44656661756c74" "0000000b" "2f6e6f2d73756368646972" "00"

static void store_calls(void)
{
    CoreCallStatus status = fresh_status();
    uint64_t store = tavelin_ffi_fn_constructor_tavelinstore_in_memory(&status);
    CHECK(status.code == 0 && store != 0);

    status = fresh_status();
    CHECK(tavelin_ffi_fn_method_tavelinstore_record_visit(call_ref(store), copy_hex(VISIT_HEX), &status) == 1);
    CHECK(status.code == 0);

    status = fresh_status();
    CoreBuffer found = tavelin_ffi_fn_method_tavelinstore_search_history(call_ref(store), copy_text("a.test"), 10, 0, &status);
    CHECK(status.code == 0);
    /* One entry: url, title, one visit, none typed, last visits at 1000, not agent-only. */
    CHECK(holds_hex(found, "00000001" "0000000f68747470733a2f2f612e746573742f" "00000000" "0000000000000001"
                           "0000000000000000" "00000000000003e8" "00000000000003e8" "00"));
    release(found);

    /* Undecodable arguments: status 2 naming the argument, nothing stored. */
    refuse_visit(store, "0000000f68747470733a2f2f612e746573742f" "00000000" "00000005" "00" "00",
                 "visit: Invalid FfiTransition enum value: 5");
    refuse_visit(store, "0000000f68747470733a2f2f612e746573742f" "00000000" "00000002" "02" "00", NULL);
    refuse_visit(store, VISIT_HEX "00", NULL);
    CHECK(history_count(store) == 1);

    status = fresh_status();
    CoreBuffer summary = tavelin_ffi_fn_method_tavelinstore_import_profile(call_ref(store), copy_hex(SOURCE_HEX("00000000")), 1, 0, &status);
    CHECK(status.code == 2 && summary.data == NULL);
    CHECK(holds_text(status.errorBuf, "source: Invalid FfiBrowser enum value: 0"));
    release(status.errorBuf);

    status = fresh_status();
    (void)tavelin_ffi_fn_method_tavelinstore_import_profile(call_ref(store), copy_hex(SOURCE_HEX("00000001")), 2, 0, &status);
    CHECK(status.code == 2);
    release(status.errorBuf);

    /* A profile folder that is gone: StoreError 3, NotFound, its message. */
    status = fresh_status();
    (void)tavelin_ffi_fn_method_tavelinstore_import_profile(call_ref(store), copy_hex(SOURCE_HEX("00000001")), 1, 1, &status);
    CHECK(status.code == 1 && status.errorBuf.len > 8);
    if (status.errorBuf.len > 8) {
        CHECK(memcmp(status.errorBuf.data, "\0\0\0\3", 4) == 0);
        uint32_t n = (uint32_t)status.errorBuf.data[4] << 24 | (uint32_t)status.errorBuf.data[5] << 16 |
                     (uint32_t)status.errorBuf.data[6] << 8 | status.errorBuf.data[7];
        CHECK(n + 8 == status.errorBuf.len);
        CHECK(n == strlen("not found: /no-suchdir") && memcmp(status.errorBuf.data + 8, "not found: /no-suchdir", n) == 0);
    }
    release(status.errorBuf);
    CHECK(history_count(store) == 1);

    status = fresh_status();
    tavelin_ffi_fn_free_tavelinstore(store, &status);
    CHECK(status.code == 0);
}

/* The program's own tables. */
static int frees[16];
static int tool_calls = 0;

static void on_free(uint64_t handle)
{
    if (handle < 16)
        ++frees[handle];
}

static uint64_t on_clone(uint64_t handle)
{
    return handle;
}

static void list_tabs(uint64_t handle, CoreBuffer* out, CoreCallStatus* status)
{
    (void)handle;
    (void)status;
    *out = copy_hex(TAVELIN_GOLDEN_ONE_TAB);
}

static void open_tab(uint64_t handle, CoreBuffer url, CoreBuffer options, uint64_t* out, CoreCallStatus* status)
{
    (void)handle;
    (void)status;
    release(url);
    release(options);
    *out = 1;
}

static void close_tab(uint64_t handle, uint64_t tab, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)out;
    CHECK(tab == 7);
    status->code = 1;
    status->errorBuf = copy_hex(TAVELIN_GOLDEN_TAB_NOT_FOUND_7);
}

static void focus_tab(uint64_t handle, uint64_t tab, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)tab;
    (void)out;
    (void)status;
}

static void cdp(uint64_t handle, uint64_t tab, CoreBuffer method, CoreBuffer params, CoreBuffer* out,
                CoreCallStatus* status)
{
    (void)handle;
    (void)tab;
    (void)out;
    CHECK(holds_text(method, "Page.reload"));
    release(method);
    release(params);
    status->code = 2; /* and an empty error buffer */
}

static void request_approval(uint64_t handle, CoreBuffer request, int8_t* out, CoreCallStatus* status)
{
    (void)handle;
    (void)status;
    release(request);
    *out = 0;
}

static void set_agent_activity(uint64_t handle, uint64_t tab, CoreBuffer session, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)tab;
    (void)out;
    (void)status;
    release(session);
}

static void withdraw_approval(uint64_t handle, CoreBuffer id, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    release(id);
}

static void text_entry(uint64_t handle, CoreBuffer text, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    release(text);
}

static void tool_call(uint64_t handle, CoreBuffer event, void* out, CoreCallStatus* status)
{
    ++tool_calls;
    text_entry(handle, event, out, status);
}

static void permission(uint64_t handle, CoreBuffer prompt, CoreBuffer* out, CoreCallStatus* status)
{
    (void)handle;
    (void)status;
    release(prompt);
    *out = copy_hex("00000002");
}

static void two_texts(uint64_t handle, CoreBuffer a, CoreBuffer b, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    release(a);
    release(b);
}

static const FfiBrowserDriverVTable driver_table = {on_free,   on_clone, list_tabs,        open_tab,
                                                    close_tab, focus_tab, cdp,             request_approval,
                                                    set_agent_activity, withdraw_approval};
static const FfiAgentEventsVTable events_table = {on_free,    on_clone,   text_entry, text_entry, tool_call,
                                                  permission, text_entry, text_entry, two_texts,  text_entry};

int main(void)
{
    CHECK(offsetof(CoreBuffer, capacity) == 0 && offsetof(CoreBuffer, len) == 8 && offsetof(CoreBuffer, data) == 16);
    CHECK(sizeof(CoreBuffer) == 24);
    CHECK(offsetof(BorrowedBytes, len) == 0 && offsetof(BorrowedBytes, data) == 8 && sizeof(BorrowedBytes) == 16);
    CHECK(offsetof(CoreCallStatus, code) == 0 && offsetof(CoreCallStatus, errorBuf) == 8);
    CHECK(sizeof(FfiBrowserDriverVTable) == 10 * sizeof(void (*)(void)));
    CHECK(sizeof(FfiAgentEventsVTable) == 10 * sizeof(void (*)(void)));
    CHECK(ffi_tavelin_ffi_contract_version() == 30 && TAVELIN_FFI_CONTRACT_VERSION == 30);

    /* Buffer rules. */
    CoreBuffer empty = copy_bytes(NULL, 0);
    CHECK(empty.data != NULL && empty.len == 0 && empty.capacity == 0);
    release(empty);
    CoreBuffer three = copy_text("abc");
    CHECK(three.capacity == 3 && three.len == 3 && holds_text(three, "abc"));
    release(three);
    CoreCallStatus refused = fresh_status();
    BorrowedBytes negative = {-1, NULL};
    (void)ffi_tavelin_ffi_corebuffer_from_bytes(negative, &refused);
    CHECK(refused.code == 2 && refused.errorBuf.len > 0);
    release(refused.errorBuf);
    CoreBuffer broken = {1, 2, three.data};
    refused = fresh_status();
    ffi_tavelin_ffi_corebuffer_free(broken, &refused);
    CHECK(refused.code == 2);
    release(refused.errorBuf);

    tavelin_ffi_fn_init_callback_vtable_ffiagentevents(&events_table);
    tavelin_ffi_fn_init_callback_vtable_ffibrowserdriver(&driver_table);

    /* close_tab answering TabNotFound(7): the same bytes come back. */
    CoreCallStatus status = fresh_status();
    tavelin_ffi_fn_method_ffibrowserdriver_close_tab(1, 7, &status);
    CHECK(status.code == 1 && holds_hex(status.errorBuf, TAVELIN_GOLDEN_TAB_NOT_FOUND_7));
    release(status.errorBuf);
    CHECK(frees[1] == 1);

    /* list_tabs: one tab, same bytes back. */
    status = fresh_status();
    CoreBuffer tabs = tavelin_ffi_fn_method_ffibrowserdriver_list_tabs(3, &status);
    CHECK(status.code == 0 && holds_hex(tabs, TAVELIN_GOLDEN_ONE_TAB));
    release(tabs);
    CHECK(frees[3] == 1);

    /* cdp answering status 2 with nothing: Other(""). */
    status = fresh_status();
    CoreBuffer result = tavelin_ffi_fn_method_ffibrowserdriver_cdp(5, 2, copy_text("Page.reload"), copy_text("{}"), &status);
    CHECK(status.code == 1 && holds_hex(status.errorBuf, TAVELIN_GOLDEN_OTHER_EMPTY));
    CHECK(result.data == NULL);
    release(status.errorBuf);
    CHECK(frees[5] == 1);

    /* on_tool_call with an event it cannot read: no entry call, one free. */
    status = fresh_status();
    tavelin_ffi_fn_method_ffiagentevents_on_tool_call(7, copy_hex("0000000900"), &status);
    CHECK(status.code == 2 && tool_calls == 0 && frees[7] == 1);
    CHECK(holds_text(status.errorBuf, "event: Invalid FfiToolCallPhase enum value: 9"));
    release(status.errorBuf);

    status = fresh_status();
    CHECK(tavelin_ffi_fn_func_ts_same_document(copy_text("https://a.test/#x"), copy_text("https://a.test/"), &status) == 1);
    CHECK(status.code == 0);

    status = fresh_status();
    CoreBuffer pending = tavelin_ffi_fn_func_ts_continue(copy_text("{}"), &status);
    CHECK(status.code == 2 && pending.data == NULL);
    CHECK(holds_text(status.errorBuf, "not available yet: tavelin_ffi_fn_func_ts_continue"));
    release(status.errorBuf);

    /* The content blocker, with no list to download: it turns ready with an
     * engine from no lists, which blocks and hides nothing. */
    char folder[] = "/tmp/tavelin-c-program-XXXXXX";
    CHECK(mkdtemp(folder) != NULL);
    char sources[sizeof folder + 16];
    snprintf(sources, sizeof sources, "%s/sources", folder);
    FILE* empty_sources = fopen(sources, "w");
    CHECK(empty_sources != NULL);
    fclose(empty_sources);
    setenv("TAVELIN_FILTER_SOURCES", sources, 1);
    char cache[sizeof folder + 16];
    snprintf(cache, sizeof cache, "%s/adblock", folder);
    status = fresh_status();
    uint64_t blocker = tavelin_ffi_fn_constructor_adblockservice_new(copy_text(cache), &status);
    CHECK(status.code == 0 && blocker != 0 && blocker % 2 == 0);
    int ready = 0;
    for (int i = 0; i < 1000 && !ready; ++i) {
        status = fresh_status();
        ready = tavelin_ffi_fn_method_adblockservice_is_ready(tavelin_ffi_fn_clone_adblockservice(blocker, &status),
                                                              &status) != 0;
        CHECK(status.code == 0);
        struct timespec pause = {0, 5000000};
        if (!ready)
            nanosleep(&pause, NULL);
    }
    CHECK(ready);
    status = fresh_status();
    CoreBuffer decision = tavelin_ffi_fn_method_adblockservice_check_request(
        tavelin_ffi_fn_clone_adblockservice(blocker, &status), copy_text("https://ads.test/a.png"), copy_text(""),
        copy_hex("00000005"), &status);
    CHECK(status.code == 0 && holds_hex(decision, "000000"));
    release(decision);
    status = fresh_status();
    CoreBuffer css = tavelin_ffi_fn_method_adblockservice_cosmetic_css(
        tavelin_ffi_fn_clone_adblockservice(blocker, &status), copy_text("https://ads.test/"), &status);
    CHECK(status.code == 0 && css.len == 0);
    release(css);
    status = fresh_status();
    CoreBuffer refused_type = tavelin_ffi_fn_method_adblockservice_check_request(
        tavelin_ffi_fn_clone_adblockservice(blocker, &status), copy_text("https://ads.test/a.png"), copy_text(""),
        copy_hex("0000000d"), &status);
    CHECK(status.code == 2 && refused_type.data == NULL);
    CHECK(holds_text(status.errorBuf, "resource_type: Invalid FfiResourceType enum value: 13"));
    release(status.errorBuf);
    status = fresh_status();
    tavelin_ffi_fn_free_adblockservice(blocker, &status);
    CHECK(status.code == 0);
    store_calls();

    if (failures == 0)
        puts("all checks passed");
    return failures == 0 ? 0 : 1;
}
