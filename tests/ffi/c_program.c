/* A C11 program that links only libtavelin_core.so and speaks the core
 * interface by hand: the structure layouts, the contract version, the buffer
 * rules, and callbacks through tables of its own. Exits 0 when every check
 * holds. */

/* The values' bytes stand one field a literal, as the codec writes them and
 * as golden_bytes.h keeps them. */
/* clang-format off */

#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavelin_ffi.h"
#include "tests/ffi/golden_bytes.h"

/* Raised by CHECK alone and read once at the end of main, where a value above zero turns the exit
   code to 1. A failed check does not stop the run, so one run can report several failures. */
static int failures = 0;

/* The condition is evaluated once, so a call with side effects may stand inside it. #cond prints
   the source text, which lets CHECK(!"some words") serve as an unconditional failure with a
   message: a string literal is never null, so its negation is 0. The do/while wrapper makes the
   macro one statement, usable under a bare if. */
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

/* Expects a hex digit and does not test for one. Or-ing 0x20 lowers a capital letter: 'F' (0x46)
   becomes 'f' (0x66), and 'f' - 'a' + 10 gives 15. */
static int hex_digit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

/* Takes two digits per byte and returns the number of bytes written. It stops quietly at capacity,
   and a lone last digit is dropped. */
static size_t from_hex(const char* hex, uint8_t* out, size_t capacity)
{
    size_t n = 0;
    for (; hex[0] != '\0' && hex[1] != '\0' && n < capacity; hex += 2)
        out[n++] = (uint8_t)(hex_digit(hex[0]) * 16 + hex_digit(hex[1]));
    return n;
}

/* Every checked call starts from a zeroed status, because code and errorBuf are examined
   afterwards and a value left from an earlier call would be mistaken for the new result. */
static CoreCallStatus fresh_status(void)
{
    CoreCallStatus status;
    memset(&status, 0, sizeof status);
    return status;
}

/* Makes a buffer that the core allocated, since only the core's own free may take it back. The
   caller then either hands it to a core function as an argument, after which this program does not
   release it, or passes it to release(). */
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

/* Decodes through a 256-byte array, so a longer value would be cut. Everything encoded as hex in
   this program has to stay within that. */
static CoreBuffer copy_hex(const char* hex)
{
    uint8_t bytes[256];
    size_t n = from_hex(hex, bytes, sizeof bytes);
    return copy_bytes(bytes, n);
}

/* The raw text with no length prefix and no terminator: a text passed directly as an argument is
   just its bytes. Only texts nested in a larger value carry a length, as put_text writes them. */
static CoreBuffer copy_text(const char* text)
{
    return copy_bytes((const uint8_t*)text, strlen(text));
}

/* For buffers this program owns: results, error buffers and callback arguments. Each is released
   once, after the last read of its data. */
static void release(CoreBuffer buffer)
{
    CoreCallStatus status = fresh_status();
    ffi_tavelin_ffi_corebuffer_free(buffer, &status);
    CHECK(status.code == 0);
}

/* Whole-buffer equality, not a prefix test. The n == 0 case skips memcmp, so an empty expectation
   never touches the data pointer. */
static int holds_hex(CoreBuffer buffer, const char* hex)
{
    uint8_t bytes[256];
    size_t n = from_hex(hex, bytes, sizeof bytes);
    return buffer.len == n && (n == 0 || memcmp(buffer.data, bytes, n) == 0);
}

/* Lengths are compared first, so memcmp never reads past either side. The text's terminator is not
   part of the buffer and is not counted. */
static int holds_text(CoreBuffer buffer, const char* text)
{
    return buffer.len == strlen(text) && memcmp(buffer.data, text, buffer.len) == 0;
}

/* Encoded arguments built by hand: big-endian lengths and counts, one-byte
 * tags for options and Booleans. */
typedef struct {
    /* Fixed storage with n as the fill level. put_u8 is the one place that writes here, and it
       keeps n from passing the array's size. */
    uint8_t data[1024];
    size_t n;
} Encoded;

/* A byte that does not fit is dropped without a report, so a value over 1024 bytes would end up
   short and fail to match or decode. */
static void put_u8(Encoded* e, uint8_t v)
{
    if (e->n < sizeof e->data)
        e->data[e->n++] = v;
}

/* Highest byte first: 5 goes out as 00 00 00 05. The shift is a signed int because the loop ends
   when it falls to -8. */
static void put_u32(Encoded* e, uint32_t v)
{
    int shift;
    for (shift = 24; shift >= 0; shift -= 8)
        put_u8(e, (uint8_t)(v >> shift));
}

/* Four length bytes, then the text without its terminator: "F" becomes 00 00 00 01 46. */
static void put_text(Encoded* e, const char* text)
{
    size_t i, n = strlen(text);
    put_u32(e, (uint32_t)n);
    for (i = 0; i < n; ++i)
        put_u8(e, (uint8_t)text[i]);
}

/* Looks for the text at each offset without needing a terminator in the buffer. The bound is
   written i + n <= len rather than len - n, which would wrap around for a text longer than the
   buffer. */
static int contains_text(CoreBuffer buffer, const char* text)
{
    size_t i, n = strlen(text);
    for (i = 0; buffer.data != NULL && i + n <= buffer.len; ++i)
        if (memcmp(buffer.data + i, text, n) == 0)
            return 1;
    return 0;
}

/* Tests a prefix only. Callers that mean full equality also compare the buffer's len with e->n. */
static int starts_with_encoded(CoreBuffer buffer, const Encoded* e)
{
    return buffer.len >= e->n && memcmp(buffer.data, e->data, e->n) == 0;
}

/* One paused script request used twice below: first with no frames known, then with its frame
   known and its source loaded, so that the different answers come from the state alone. */
#define TS_SCRIPT_PAUSE                                                                                  \
    "{\"requestId\":\"r1\",\"frameId\":\"F\",\"resourceType\":\"Script\",\"request\":{\"url\":" \
    "\"https://a.test/a.ts\",\"method\":\"GET\",\"headers\":{\"Referer\":\"https://a.test/\"}}}"

/* The frame F at https://a.test/, the page's main frame. */
static void put_main_frame(Encoded* e)
{
    /* The order is the wire order: id, a zero tag byte, url, origin. The same bytes serve as the
       expected result of ts_frame_navigated and as part of the state given to ts_loaded. */
    put_text(e, "F");
    put_u8(e, 0);
    put_text(e, "https://a.test/");
    put_text(e, "https://a.test");
}

/* The eleven TypeScript-page functions, the first of this process's
 * DevTools commands included. */
static void typescript_calls(void)
{
    CoreCallStatus status = fresh_status();
    CoreBuffer setup = tavelin_ffi_fn_func_ts_setup_commands(&status);
    Encoded head = {{0}, 0};
    /* The result is a list: a count of 5, then each command as its method and its full JSON text.
       Only the first command is compared byte for byte. */
    put_u32(&head, 5);
    put_text(&head, "Runtime.enable");
    /* The id 1073741824 is 2 to the power of 30, the first one given out in this process. A call
       placed before this one that also builds a DevTools command would shift it and break the
       check. */
    put_text(&head, "{\"id\":1073741824,\"method\":\"Runtime.enable\",\"params\":{}}");
    CHECK(status.code == 0 && starts_with_encoded(setup, &head) && contains_text(setup, "Fetch.enable"));
    release(setup);

    status = fresh_status();
    CoreBuffer frame = tavelin_ffi_fn_func_ts_frame_navigated(
        copy_text("{\"frame\":{\"id\":\"F\",\"url\":\"https://a.test/\",\"securityOrigin\":\"https://a.test\"}}"),
        &status);
    Encoded main_frame = {{0}, 0};
    put_main_frame(&main_frame);
    /* Equal length together with an equal prefix makes this a comparison of the whole value. */
    CHECK(status.code == 0 && frame.len == main_frame.n && starts_with_encoded(frame, &main_frame));
    release(frame);

    /* A declared error: status 1, the error encoded (Invalid is variant 1). */
    status = fresh_status();
    CoreBuffer refused = tavelin_ffi_fn_func_ts_frame_navigated(copy_text("{\"frame\":{}}"), &status);
    /* On an error the returned buffer has null data, so there is nothing in it to release. What
       has to be released is the error buffer in the status. */
    Encoded invalid = {{0}, 0};
    put_u32(&invalid, 1);
    put_text(&invalid, "bad Page.frameNavigated: missing field `id`");
    CHECK(status.code == 1 && refused.data == NULL && status.errorBuf.len == invalid.n &&
          starts_with_encoded(status.errorBuf, &invalid));
    release(status.errorBuf);

    status = fresh_status();
    CoreBuffer detached = tavelin_ffi_fn_func_ts_frame_detached(copy_text("{\"frameId\":\"F\"}"), &status);
    CHECK(status.code == 0 && holds_text(detached, "F"));
    release(detached);

    status = fresh_status();
    CoreBuffer tree = tavelin_ffi_fn_func_ts_frame_tree(
        copy_text("{\"frameTree\":{\"frame\":{\"id\":\"F\",\"url\":\"https://a.test/\",\"securityOrigin\":"
                  "\"https://a.test\"},\"childFrames\":[{\"frame\":{\"id\":\"G\",\"parentId\":\"F\",\"url\":"
                  "\"about:blank\",\"securityOrigin\":\"://\"}}]}}"),
        &status);
    /* The list opens with its count: 2, for F and its child G. The length test comes first so that
       memcmp has four bytes to read. */
    CHECK(status.code == 0 && tree.len > 4 && memcmp(tree.data, "\0\0\0\2", 4) == 0);
    release(tree);

    status = fresh_status();
    CoreBuffer context = tavelin_ffi_fn_func_ts_context_created(
        copy_text("{\"context\":{\"origin\":\"://\",\"auxData\":{\"isDefault\":true,\"frameId\":\"F\"}}}"), &status);
    /* Tag 01 for a value that is present, then the text "F" as length 1 and byte 46, then a
       Boolean 01. */
    CHECK(status.code == 0 && holds_hex(context, "01" "0000000146" "01"));
    release(context);

    /* Nothing known of the frames yet: the script waits (variant 2). */
    Encoded nothing_known = {{0}, 0};
    /* An empty list of frames, count 0, followed by two flag bytes that are both off. */
    put_u32(&nothing_known, 0);
    put_u8(&nothing_known, 0);
    put_u8(&nothing_known, 0);
    status = fresh_status();
    CoreBuffer paused = tavelin_ffi_fn_func_ts_request_paused(copy_text(TS_SCRIPT_PAUSE),
                                                            copy_bytes(nothing_known.data, nothing_known.n), &status);
    /* Tag 01 for an answer that is present, then the variant number 2 as four bytes. */
    CHECK(status.code == 0 && holds_hex(paused, "01" "00000002"));
    release(paused);

    status = fresh_status();
    CoreBuffer continued = tavelin_ffi_fn_func_ts_continue(copy_text("{\"requestId\":\"r1\"}"), &status);
    /* The command id is left out of the comparison, since it depends on how many commands came
       before. The search starts at the "method" key, after the leading tag byte has been tested. */
    CHECK(status.code == 0 && continued.len > 0 && continued.data[0] == 1 &&
          contains_text(continued, "\"method\":\"Fetch.continueRequest\",\"params\":{\"requestId\":\"r1\"}"));
    release(continued);

    status = fresh_status();
    CoreBuffer remote = tavelin_ffi_fn_func_ts_load_file(copy_text("https://a.test/a.ts"), 100, &status);
    /* A single zero tag means no value: an https address is not something this function loads from
       disk. */
    CHECK(status.code == 0 && holds_hex(remote, "00"));
    release(remote);

    /* The frame known and the script loaded: fulfilled with the transform's output. */
    Encoded known = {{0}, 0};
    /* The same layout as nothing_known, now with one frame in the list and the second flag on. */
    put_u32(&known, 1);
    put_main_frame(&known);
    put_u8(&known, 0);
    put_u8(&known, 1);
    Encoded response = {{0}, 0};
    put_u8(&response, 1);
    /* The bytes 0 and 200 form one big-endian 16-bit number: 0 * 256 + 200 = 200. It is written by
       hand because the put_ helpers cover only 8 and 32 bits. */
    put_u8(&response, 0);
    put_u8(&response, 200);
    put_u32(&response, 0);
    put_text(&response, "let x: number = 1;\n");
    status = fresh_status();
    CoreBuffer fulfil = tavelin_ffi_fn_func_ts_loaded(copy_text(TS_SCRIPT_PAUSE), copy_bytes(known.data, known.n),
                                                      copy_bytes(response.data, response.n), &status);
    /* Only the command's method is tested. The script's transformed text is not compared here. */
    CHECK(status.code == 0 && contains_text(fulfil, "\"method\":\"Fetch.fulfillRequest\""));
    release(fulfil);

    status = fresh_status();
    CoreBuffer other = tavelin_ffi_fn_func_ts_binding_called(
        copy_text("{\"name\":\"other\",\"payload\":\"{}\",\"executionContextId\":3}"), &status);
    /* A binding with another name yields an absent value and status 0, so a foreign binding call
       counts as nothing to do, not as an error. */
    CHECK(status.code == 0 && holds_hex(other, "00"));
    release(other);

    status = fresh_status();
    /* The payload is JSON held as a string inside JSON, hence the doubled escapes. The 7 inside it
       returns as the first argument of the resolve call, and executionContextId 3 returns as
       contextId. In the answer the refusal text is still escaped, as the script sits in a JSON
       string. */
    CoreBuffer answer = tavelin_ffi_fn_func_ts_binding_refused(
        copy_text("{\"name\":\"__tavelinTsTransform\",\"payload\":\"{\\\"id\\\":7}\",\"executionContextId\":3}"),
        copy_text("too many"), &status);
    CHECK(status.code == 0 && contains_text(answer, "__tavelinTsResolve(7, null, \\\"too many\\\")") &&
          contains_text(answer, "\"contextId\":3"));
    release(answer);
}

/* A fresh call reference on the store, as every method takes one. */
static uint64_t call_ref(uint64_t store)
{
    /* The clone is spent by the one method call it is passed to and is not freed here. The
       original handle stays usable for later calls and is ended by the matching free function. */
    CoreCallStatus status = fresh_status();
    uint64_t handle = tavelin_ffi_fn_clone_tavelinstore(store, &status);
    CHECK(status.code == 0);
    return handle;
}

/* Calls record_visit with `hex` and expects status 2 with `message`. */
static void refuse_visit(uint64_t store, const char* hex, const char* message)
{
    /* A NULL message means only the status is tested, for cases whose wording is not pinned down. */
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
    /* Reads the list's leading count, highest byte first, so 00 00 00 01 gives 1. A reply shorter
       than four bytes has already failed the check above and counts as 0 here, which avoids
       reading past its end. */
    uint32_t count = found.len >= 4 ? ((uint32_t)found.data[0] << 24 | (uint32_t)found.data[1] << 16 |
                                       (uint32_t)found.data[2] << 8 | found.data[3])
                                    : 0;
    release(found);
    return count;
}

/* url "https://a.test/", title "", Link, no session, at 1000 ms. */
#define VISIT_HEX "0000000f68747470733a2f2f612e746573742f" "00000000" "00000002" "00" "0100000000000003e8"
/* Chrome, "Default", a folder that is not there, no full disk access, no install named. */
#define SOURCE_HEX(browser) browser "00000007" "44656661756c74" "0000000b" "2f6e6f2d73756368646972" "00" "00000000"

/* Follows one in-memory store from constructor to free. The refused calls in between are each
   followed up by history_count, which must stay at the one visit recorded first. */
static void store_calls(void)
{
    CoreCallStatus status = fresh_status();
    uint64_t store = tavelin_ffi_fn_constructor_tavelinstore_in_memory(&status);
    CHECK(status.code == 0 && store != 0);

    status = fresh_status();
    /* The return value is tested inside the same CHECK as the call, and the status after it,
       because the status is only filled once the call has returned. */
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
    /* The session tag is 02, while an option tag is either 0 or 1, so decoding stops there. */
    refuse_visit(store, "0000000f68747470733a2f2f612e746573742f" "00000000" "00000002" "02" "00", NULL);
    /* A complete, valid visit with one byte too many. Left-over bytes are refused as well, so an
       argument has to be used up exactly. */
    refuse_visit(store, VISIT_HEX "00", NULL);
    /* Still the single visit from the start: none of the three refusals stored anything. */
    CHECK(history_count(store) == 1);

    status = fresh_status();
    /* Enum values on the wire start at 1, so browser 0 is refused while the argument is decoded,
       before any folder is looked at. */
    CoreBuffer summary = tavelin_ffi_fn_method_tavelinstore_import_profile(call_ref(store), copy_hex(SOURCE_HEX("00000000")), 1, 0, &status);
    CHECK(status.code == 2 && summary.data == NULL);
    CHECK(holds_text(status.errorBuf, "source: Invalid FfiBrowser enum value: 0"));
    release(status.errorBuf);

    status = fresh_status();
    (void)tavelin_ffi_fn_method_tavelinstore_import_profile(call_ref(store), copy_hex(SOURCE_HEX("00000001")), 2, 0, &status);
    /* The source is valid this time. What is refused is the 2 passed where a Boolean byte of 0 or
       1 is expected. */
    CHECK(status.code == 2);
    release(status.errorBuf);

    /* A profile folder that is gone: StoreError 3, NotFound, its message. */
    status = fresh_status();
    (void)tavelin_ffi_fn_method_tavelinstore_import_profile(call_ref(store), copy_hex(SOURCE_HEX("00000001")), 1, 1, &status);
    CHECK(status.code == 1 && status.errorBuf.len > 8);
    /* Guards the reads below: eight bytes are the variant and the text length, and the message
       starts at offset 8. */
    if (status.errorBuf.len > 8) {
        CHECK(memcmp(status.errorBuf.data, "\0\0\0\3", 4) == 0);
        uint32_t n = (uint32_t)status.errorBuf.data[4] << 24 | (uint32_t)status.errorBuf.data[5] << 16 |
                     (uint32_t)status.errorBuf.data[6] << 8 | status.errorBuf.data[7];
        /* The message is 22 bytes long, so the buffer holds 4 + 4 + 22 = 30. Equality shows that
           nothing follows the message. */
        CHECK(n + 8 == status.errorBuf.len);
        CHECK(n == strlen("not found: /no-suchdir") && memcmp(status.errorBuf.data + 8, "not found: /no-suchdir", n) == 0);
    }
    release(status.errorBuf);
    /* The failed import left the history as it was. */
    CHECK(history_count(store) == 1);

    status = fresh_status();
    /* Ends the original handle, so it comes after the last call_ref on the store. */
    tavelin_ffi_fn_free_tavelinstore(store, &status);
    CHECK(status.code == 0);
}

/* Reading what the core returns: big-endian integers, length-prefixed text,
 * one-byte option tags. */
typedef struct {
    /* Borrowed from the buffer being read, with no copy made. The buffer must therefore not be
       released until the reading is over. p and left always move together. */
    const uint8_t* p;
    size_t left;
} Reader;

static Reader reader_of(CoreBuffer buffer)
{
    Reader r = {buffer.data, (size_t)buffer.len};
    return r;
}

/* Folds the bytes in from the highest: 00 00 03 e8 gives 3 * 256 + 232 = 1000. Works for widths up
   to eight bytes, which is what fits the result. */
static uint64_t read_uint(Reader* r, int bytes)
{
    uint64_t value = 0;
    if (r->left < (size_t)bytes) {
        CHECK(!"the buffer ends inside a value");
        /* Emptying the reader makes each later read fail and return 0 too, so option tags read as
           absent and counts as zero instead of being taken from misplaced bytes. */
        r->left = 0;
        return 0;
    }
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | r->p[i];
    r->p += bytes;
    r->left -= (size_t)bytes;
    return value;
}

/* Copies a text into `out` (cut to fit, always terminated). */
static void read_text(Reader* r, char* out, size_t capacity)
{
    /* The cursor moves by the full length even when the copy is cut, or the next field would be
       read from the middle of this text. With a capacity of 64, a 70-byte text leaves 63 bytes and
       a terminator in `out`, and p advances by 70. The capacity must be at least 1. */
    size_t n = (size_t)read_uint(r, 4);
    if (n > r->left) {
        CHECK(!"a text runs past the buffer");
        /* Clamped so that the copy and the step below stay inside the buffer. The check above has
           already recorded the failure. */
        n = r->left;
    }
    size_t kept = n < capacity - 1 ? n : capacity - 1;
    memcpy(out, r->p, kept);
    out[kept] = '\0';
    r->p += n;
    r->left -= n;
}

typedef struct {
    int64_t seconds;
    uint32_t nanoseconds;
} Instant;

/* Twelve bytes: signed seconds in eight, then nanoseconds in four. Two separate statements fix the
   order of the reads. */
static Instant read_instant(Reader* r)
{
    Instant t;
    t.seconds = (int64_t)read_uint(r, 8);
    t.nanoseconds = (uint32_t)read_uint(r, 4);
    return t;
}

/* The fields of a run that the checks need, copied out so that they outlive the buffer they came
   from. */
typedef struct {
    char id[64];
    char routine_id[64];
    uint32_t status; /* 1 Queued, 2 Running, ..., 5 Failed, 6 Cancelled */
    Instant started_at;
    /* The tag byte of the optional instant after the start time: nonzero once that instant is
       present. The instant itself is not kept. */
    int finished;
    /* An empty string when the run carries no error. */
    char error[256];
} Summary;

/* Fields have no names on the wire, so they must be read in exactly this order, and unwanted ones
   still have to be read to reach the next. */
static void read_summary(Reader* r, Summary* s)
{
    char skipped[256];
    read_text(r, s->id, sizeof s->id);
    read_text(r, s->routine_id, sizeof s->routine_id);
    s->status = (uint32_t)read_uint(r, 4);
    s->started_at = read_instant(r);
    s->finished = (int)read_uint(r, 1);
    if (s->finished)
        (void)read_instant(r);
    if (read_uint(r, 1))
        read_text(r, skipped, sizeof skipped);
    s->error[0] = '\0';
    if (read_uint(r, 1))
        read_text(r, s->error, sizeof s->error);
}

/* The routine's id and whether it is enabled; the rest is passed over. */
static void read_routine(Reader* r, char* id, size_t capacity, int* enabled)
{
    /* Scratch space for texts that are passed over. One longer than 255 bytes is cut in the copy,
       but the reader still steps past all of it. */
    char text[256];
    read_text(r, id, capacity);
    read_text(r, text, sizeof text); /* name */
    read_text(r, text, sizeof text); /* prompt */
    (void)read_uint(r, 4);           /* agent */
    if (read_uint(r, 1))
        read_text(r, text, sizeof text);
    /* A counted list of texts. If the count cannot be read, read_uint returns 0 and the loop does
       not run. */
    for (uint64_t n = read_uint(r, 4); n > 0; --n)
        read_text(r, text, sizeof text);
    (void)read_uint(r, 1); /* require_approval */
    *enabled = (int)read_uint(r, 1);
    (void)read_uint(r, 4); /* catch_up */
    if (read_uint(r, 1))
        (void)read_instant(r);
    /* The routine's last run is nested here in the same layout as a run on its own, so
       read_summary can step over it. */
    if (read_uint(r, 1)) {
        Summary last;
        read_summary(r, &last);
    }
}

/* A RoutineError: status 1, its variant (1 NotFound, 2 Conflict, 3 Invalid,
 * 4 Storage) and its message. */
static void expect_routine_error(CoreCallStatus* status, uint32_t variant, const char* message)
{
    CHECK(status->code == 1);
    /* Reads straight from the error buffer and releases it at the end, so the caller must not use
       errorBuf afterwards and starts the next call with a fresh status. */
    Reader r = reader_of(status->errorBuf);
    CHECK(read_uint(&r, 4) == variant);
    char text[256];
    read_text(&r, text, sizeof text);
    if (strcmp(text, message) != 0) {
        /* CHECK would print only its fixed words, so both texts are printed first to show how they
           differ. */
        fprintf(stderr, "routine error \"%s\", expected \"%s\"\n", text, message);
        CHECK(!"the routine error's message");
    }
    release(status->errorBuf);
}

/* A draft: no id, "Check", its prompt, agent index `agent`, no schedule, no
 * sites, no approval, enabled, RunOnce. */
static CoreBuffer draft_of(uint32_t agent)
{
    /* Only the agent varies: 4 is printed as 00000004 and decoded to four bytes by copy_hex. An
       index outside the enum still gives a well-formed draft, which is how the decoding error is
       provoked. */
    char hex[256];
    snprintf(hex, sizeof hex, "%s%08x%s", "00" "00000005436865636b" "000000044c6f6f6b", agent,
             "00" "00000000" "00" "01" "00000001");
    return copy_hex(hex);
}

/* The counterpart of call_ref for the routine service: one clone for each method call, spent by
   that call. */
static uint64_t routine_ref(uint64_t routines)
{
    CoreCallStatus status = fresh_status();
    uint64_t handle = tavelin_ffi_fn_clone_routineservice(routines, &status);
    CHECK(status.code == 0);
    return handle;
}

/* Returns the run by value, with its texts copied into the Summary, so the buffer can be released
   before returning. This makes it fit for repeated polling. */
static Summary run_of(uint64_t routines, const char* run_id)
{
    CoreCallStatus status = fresh_status();
    CoreBuffer run = tavelin_ffi_fn_method_routineservice_get_run(routine_ref(routines), copy_text(run_id), &status);
    CHECK(status.code == 0);
    Reader r = reader_of(run);
    Summary summary;
    read_summary(&r, &summary);
    release(run);
    return summary;
}

static const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0, 'I', 'E', 'N', 'D'};

/* A bytes argument: its length, then the bytes. */
static CoreBuffer bytes_value(const uint8_t* bytes, size_t n)
{
    /* Four bytes of length and at most 60 of content, so n must not exceed 60. The 16-byte image
       gives 00 00 00 10 and its bytes, 20 in all. */
    uint8_t framed[64];
    framed[0] = (uint8_t)(n >> 24);
    framed[1] = (uint8_t)(n >> 16);
    framed[2] = (uint8_t)(n >> 8);
    framed[3] = (uint8_t)n;
    memcpy(framed + 4, bytes, n);
    return copy_bytes(framed, n + 4);
}

/* Runs one routine through its whole life: save, read back, switch off, run, fail, attach
   screenshots, delete. The steps share the routine's id and the run's id, and the order matters
   because the expected errors and counts depend on what was done before. */
static void routine_calls(const char* folder)
{
    CoreCallStatus status = fresh_status();
    char config[512];
    char hex[1100];
    snprintf(config, sizeof config, "%s/no-tavelin-mcp", folder);
    /* FfiCoreConfig: data_dir, mcp_binary. */
    size_t at = (size_t)snprintf(hex, sizeof hex, "%08x", (unsigned)strlen(folder));
    /* Appends two hex digits per character behind the eight digits of the length, with `at`
       marking the end of the text so far. Going through unsigned char keeps a byte above 7f from
       being sign-extended to eight digits. */
    for (const char* c = folder; *c; ++c)
        at += (size_t)snprintf(hex + at, sizeof hex - at, "%02x", (unsigned char)*c);
    at += (size_t)snprintf(hex + at, sizeof hex - at, "%08x", (unsigned)strlen(config));
    for (const char* c = config; *c; ++c)
        at += (size_t)snprintf(hex + at, sizeof hex - at, "%02x", (unsigned char)*c);
    /* copy_hex passes on at most 256 bytes, so the folder's path has to be short. With the
       29-character folder from main the second path has 44 characters, and the value takes 4 + 29
       + 4 + 44 = 81 bytes. */
    uint64_t core = tavelin_ffi_fn_constructor_tavelincore_new(9, copy_hex(hex), &status);
    CHECK(status.code == 0 && core != 0);
    status = fresh_status();
    /* The inner clone is evaluated first and writes to the same status, which the constructor then
       uses. The service gets its own reference, so `core` remains for the shutdown at the end. */
    uint64_t routines = tavelin_ffi_fn_constructor_routineservice_new(tavelin_ffi_fn_clone_tavelincore(core, &status), &status);
    CHECK(status.code == 0 && routines != 0);

    status = fresh_status();
    CoreBuffer started = tavelin_ffi_fn_method_routineservice_start(routine_ref(routines), &status);
    /* An empty list: a count of zero and nothing after it. */
    CHECK(status.code == 0 && holds_hex(started, "00000000"));
    release(started);
    status = fresh_status();
    (void)tavelin_ffi_fn_method_routineservice_start(routine_ref(routines), &status);
    expect_routine_error(&status, 2, "routines are already running");

    status = fresh_status();
    /* Agent 5 is refused while the draft is decoded. The count of 1 in the listing further down
       confirms that this draft was not saved. */
    CoreBuffer refused = tavelin_ffi_fn_method_routineservice_save_routine(routine_ref(routines), draft_of(5), &status);
    CHECK(status.code == 2 && refused.data == NULL);
    CHECK(holds_text(status.errorBuf, "draft: Invalid FfiAgentKind enum value: 5"));
    release(status.errorBuf);

    /* Grok Build (index 4) is not installed here: its runs fail at once. */
    status = fresh_status();
    CoreBuffer saved = tavelin_ffi_fn_method_routineservice_save_routine(routine_ref(routines), draft_of(4), &status);
    CHECK(status.code == 0);
    char id[64];
    int enabled = 0;
    Reader r = reader_of(saved);
    read_routine(&r, id, sizeof id, &enabled);
    /* 36 is the length of a UUID written with hyphens. r.left == 0 shows that read_routine matches
       the layout exactly, with no field missed at the end. */
    CHECK(strlen(id) == 36 && enabled == 1 && r.left == 0);

    status = fresh_status();
    CoreBuffer got = tavelin_ffi_fn_method_routineservice_get_routine(routine_ref(routines), copy_text(id), &status);
    /* `saved` serves as the reference for this check and the next, so it is released only after
       both. */
    CHECK(status.code == 0 && got.len == saved.len && memcmp(got.data, saved.data, saved.len) == 0);
    release(got);
    status = fresh_status();
    CoreBuffer listed = tavelin_ffi_fn_method_routineservice_list_routines(routine_ref(routines), &status);
    /* One routine in the list: the count 00 00 00 01, then the same bytes as `saved` from offset 4
       on. */
    CHECK(status.code == 0 && listed.len == saved.len + 4 && memcmp(listed.data, "\0\0\0\1", 4) == 0 &&
          memcmp(listed.data + 4, saved.data, saved.len) == 0);
    release(listed);
    release(saved);
    status = fresh_status();
    CoreBuffer switched = tavelin_ffi_fn_method_routineservice_set_enabled(routine_ref(routines), copy_text(id), 0, &status);
    CHECK(status.code == 0);
    r = reader_of(switched);
    char same[64];
    read_routine(&r, same, sizeof same, &enabled);
    /* The id is compared as well, since the reply is the whole routine and not just the flag. */
    CHECK(strcmp(same, id) == 0 && enabled == 0);
    release(switched);

    status = fresh_status();
    /* The routine was switched off just above, and run_now still starts it. */
    CoreBuffer ran = tavelin_ffi_fn_method_routineservice_run_now(routine_ref(routines), copy_text(id), &status);
    CHECK(status.code == 0);
    r = reader_of(ran);
    Summary run;
    read_summary(&r, &run);
    release(ran);
    /* The call returns with the run in status 2, Running, before its outcome is known. That is why
       the loop below polls. */
    CHECK(run.status == 2 && strcmp(run.routine_id, id) == 0);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    /* The clock is read after the call, so a start time later than `now` would be wrong. The
       60-second window also catches a value in the wrong unit. */
    CHECK(run.started_at.nanoseconds < 1000000000u && run.started_at.seconds <= now.tv_sec &&
          run.started_at.seconds > now.tv_sec - 60);
    Summary ended = run_of(routines, run.id);
    /* Polls until the run leaves Running, for up to 2000 pauses of 10 ms, about 20 seconds. A run
       still going then fails the check after the loop instead of hanging the program. */
    for (int i = 0; i < 2000 && ended.status == 2; ++i) {
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, NULL);
        ended = run_of(routines, run.id);
    }
    CHECK(ended.status == 5 && ended.finished);
    /* Compares the first 28 characters, the length of that sentence, so the error may go on after
       it. */
    CHECK(strncmp(ended.error, "Grok Build is not installed.", 28) == 0);
    /* The start time comes back to the nanosecond. */
    CHECK(ended.started_at.seconds == run.started_at.seconds &&
          ended.started_at.nanoseconds == run.started_at.nanoseconds);

    status = fresh_status();
    /* An optional text: tag 01, the length, then the id. For the 36-character id the length is
       00000024, and the value takes 1 + 4 + 36 = 41 bytes. */
    snprintf(hex, sizeof hex, "01%08x", (unsigned)strlen(id));
    /* Each round writes at the current end of the string, found again with strlen, so the earlier
       digits are kept. */
    for (const char* c = id; *c; ++c)
        snprintf(hex + strlen(hex), sizeof hex - strlen(hex), "%02x", (unsigned char)*c);
    CoreBuffer runs = tavelin_ffi_fn_method_routineservice_list_runs(routine_ref(routines), 10, copy_hex(hex), &status);
    CHECK(status.code == 0);
    r = reader_of(runs);
    /* The routine was run once, so the list holds one entry. The entry that follows the count is
       read by the same reader. */
    CHECK(read_uint(&r, 4) == 1);
    Summary first;
    read_summary(&r, &first);
    CHECK(strcmp(first.id, run.id) == 0 && first.started_at.nanoseconds == run.started_at.nanoseconds);
    release(runs);

    status = fresh_status();
    (void)tavelin_ffi_fn_method_routineservice_cancel_run(routine_ref(routines), copy_text(run.id), &status);
    /* A run that has ended cannot be cancelled, and the message names both states. The polling
       above must have seen the run fail before this text can be expected. */
    expect_routine_error(&status, 2, "invalid status transition: Failed -> Cancelled");

    /* The call returns the position of the new screenshot, so the same image added twice gives 0
       and then 1. */
    for (uint32_t index = 0; index < 2; ++index) {
        status = fresh_status();
        CHECK(tavelin_ffi_fn_method_routineservice_add_screenshot(routine_ref(routines), copy_text(run.id),
                                                                  bytes_value(png, sizeof png), copy_text("page"),
                                                                  &status) == index);
        CHECK(status.code == 0);
    }
    status = fresh_status();
    (void)tavelin_ffi_fn_method_routineservice_add_screenshot(routine_ref(routines), copy_text("nope"),
                                                              bytes_value((const uint8_t*)"no", 2), copy_text(""), &status);
    /* The unknown run id decides the answer here, although the two bytes sent are no image either. */
    expect_routine_error(&status, 1, "not found: nope");
    status = fresh_status();
    CoreBuffer shot = tavelin_ffi_fn_method_routineservice_screenshot_png(routine_ref(routines), copy_text(run.id), 1, &status);
    /* Index 1 is the second screenshot. The reply is a bytes value, so the image starts after four
       length bytes. */
    CHECK(status.code == 0 && (size_t)shot.len == 4 + sizeof png && memcmp(shot.data + 4, png, sizeof png) == 0);
    release(shot);

    status = fresh_status();
    CoreBuffer approvals = tavelin_ffi_fn_method_routineservice_pending_approvals(routine_ref(routines), &status);
    CHECK(status.code == 0 && holds_hex(approvals, "00000000"));
    release(approvals);
    status = fresh_status();
    tavelin_ffi_fn_method_routineservice_answer_approval(routine_ref(routines), copy_text("nope"), 1, &status);
    /* Answering an approval that does not exist is an error, even though the call has no result to
       return. */
    expect_routine_error(&status, 1, "not found: nope");

    status = fresh_status();
    tavelin_ffi_fn_method_routineservice_delete_routine(routine_ref(routines), copy_text(id), &status);
    CHECK(status.code == 0);
    char message[128];
    /* Built at run time because the message contains the generated id. */
    snprintf(message, sizeof message, "not found: %s", id);
    status = fresh_status();
    (void)tavelin_ffi_fn_method_routineservice_get_routine(routine_ref(routines), copy_text(id), &status);
    expect_routine_error(&status, 1, message);

    status = fresh_status();
    tavelin_ffi_fn_method_routineservice_stop(routine_ref(routines), &status);
    CHECK(status.code == 0);
    status = fresh_status();
    (void)tavelin_ffi_fn_method_routineservice_run_now(routine_ref(routines), copy_text(run.id), &status);
    /* After stop the refusal is variant 4, Storage, and not 1, NotFound, although the id passed is
       that of a run. */
    expect_routine_error(&status, 4, "scheduler is shut down");

    status = fresh_status();
    /* The service goes first, then the core is shut down through a clone, and last the core's own
       handle is freed. That handle has to be alive for the clone to be made. */
    tavelin_ffi_fn_free_routineservice(routines, &status);
    CHECK(status.code == 0);
    status = fresh_status();
    tavelin_ffi_fn_method_tavelincore_shutdown(tavelin_ffi_fn_clone_tavelincore(core, &status), &status);
    CHECK(status.code == 0);
    status = fresh_status();
    tavelin_ffi_fn_free_tavelincore(core, &status);
    CHECK(status.code == 0);
}

/* The program's own tables. */
static int frees[16];
/* Stays 0 in a correct run: the one tool event sent by main is undecodable and must not get as far
   as the callback. */
static int tool_calls = 0;

/* Counts frees by handle, so main can show that each handle it passed in was freed exactly once.
   Handles from 16 up would fall outside the array and are ignored. */
static void on_free(uint64_t handle)
{
    if (handle < 16)
        ++frees[handle];
}

/* The clone keeps the same number, so whatever is freed is counted under the handle main passed
   in. */
static uint64_t on_clone(uint64_t handle)
{
    return handle;
}

/* The result is built with copy_hex, so the core's allocator owns its memory. Once it is written
   to `out` it belongs to the core and is not released here. */
static void list_tabs(uint64_t handle, CoreBuffer* out, CoreCallStatus* status)
{
    (void)handle;
    (void)status;
    *out = copy_hex(TAVELIN_GOLDEN_ONE_TAB);
}

/* Buffers passed to a callback belong to the callback, so each entry in these tables releases its
   own, used or not. */
static void open_tab(uint64_t handle, CoreBuffer url, CoreBuffer options, uint64_t* out, CoreCallStatus* status)
{
    (void)handle;
    (void)status;
    release(url);
    release(options);
    *out = 1;
}

/* Reports a declared error: status 1 with the encoded error in errorBuf. Main compares what comes
   back with the same constant, so a change made on the way through the core would show. */
static void close_tab(uint64_t handle, uint64_t tab, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)out;
    CHECK(tab == 7);
    status->code = 1;
    status->errorBuf = copy_hex(TAVELIN_GOLDEN_TAB_NOT_FOUND_7);
}

/* Success is reported by leaving the status alone. */
static void focus_tab(uint64_t handle, uint64_t tab, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)tab;
    (void)out;
    (void)status;
}

/* Answers status 2 with no error buffer and leaves `out` unwritten. Main expects the core to turn
   this into a declared error with an empty text and to return a buffer with null data. */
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

/* The answer is a Boolean in one byte, and 0 is a refusal. */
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

/* Shared by the table slots that take one buffer and return nothing. They differ only in their
   position in the table. */
static void text_entry(uint64_t handle, CoreBuffer text, void* out, CoreCallStatus* status)
{
    (void)handle;
    (void)out;
    (void)status;
    release(text);
}

/* Adds the count and leaves the release of the event to text_entry, so the buffer is freed once. */
static void tool_call(uint64_t handle, CoreBuffer event, void* out, CoreCallStatus* status)
{
    ++tool_calls;
    text_entry(handle, event, out, status);
}

/* The answer is an enum without fields: four bytes holding the variant number, here 2. */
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

/* Filled by position, so the entries must follow the struct's order. The compiler can catch a
   wrong signature but not two entries of the same type in each other's place. Static storage keeps
   the table valid after its address is handed to the core. */
static const FfiBrowserDriverVTable driver_table = {on_free,   on_clone, list_tabs,        open_tab,
                                                    close_tab, focus_tab, cdp,             request_approval,
                                                    set_agent_activity, withdraw_approval};
/* text_entry stands in five slots here. Only tool_call has a counter, as it is the one entry that
   main tests for not being called. */
static const FfiAgentEventsVTable events_table = {on_free,    on_clone,   text_entry, text_entry, tool_call,
                                                  permission, text_entry, text_entry, two_texts,  text_entry};

int main(void)
{
    /* These offsets are the binary contract on a 64-bit platform: three eight-byte fields, 24
       bytes in all. In BorrowedBytes the four-byte length is followed by four bytes of padding,
       which puts the pointer at 8. */
    CHECK(offsetof(CoreBuffer, capacity) == 0 && offsetof(CoreBuffer, len) == 8 && offsetof(CoreBuffer, data) == 16);
    CHECK(sizeof(CoreBuffer) == 24);
    CHECK(offsetof(BorrowedBytes, len) == 0 && offsetof(BorrowedBytes, data) == 8 && sizeof(BorrowedBytes) == 16);
    CHECK(offsetof(CoreCallStatus, code) == 0 && offsetof(CoreCallStatus, errorBuf) == 8);
    /* Free, clone and eight methods make ten pointers. A slot added to or removed from the header
       changes the size and is noticed here. */
    CHECK(sizeof(FfiBrowserDriverVTable) == 10 * sizeof(void (*)(void)));
    CHECK(sizeof(FfiAgentEventsVTable) == 10 * sizeof(void (*)(void)));
    /* Compares the loaded library with the header this program was compiled against. If either one
       moved alone, the calls below would rest on different contracts. */
    CHECK(ffi_tavelin_ffi_contract_version() == 30 && TAVELIN_FFI_CONTRACT_VERSION == 30);

    /* Buffer rules. */
    CoreBuffer empty = copy_bytes(NULL, 0);
    /* An empty buffer still has non-null data, which sets it apart from the null buffer returned
       on failure. It goes back through release like the others. */
    CHECK(empty.data != NULL && empty.len == 0 && empty.capacity == 0);
    release(empty);
    CoreBuffer three = copy_text("abc");
    CHECK(three.capacity == 3 && three.len == 3 && holds_text(three, "abc"));
    release(three);
    CoreCallStatus refused = fresh_status();
    /* The length is a signed 32-bit field, so a negative value can be expressed. The core must
       refuse it with status 2 and a message. */
    BorrowedBytes negative = {-1, NULL};
    (void)ffi_tavelin_ffi_corebuffer_from_bytes(negative, &refused);
    CHECK(refused.code == 2 && refused.errorBuf.len > 0);
    release(refused.errorBuf);
    /* A length of 2 in a capacity of 1 cannot be true, and free must answer with status 2. */
    CoreBuffer broken = {1, 2, three.data};
    refused = fresh_status();
    ffi_tavelin_ffi_corebuffer_free(broken, &refused);
    CHECK(refused.code == 2);
    release(refused.errorBuf);

    /* Both tables are registered before the first call through a callback interface, since the
       core reaches the callbacks only through them. */
    tavelin_ffi_fn_init_callback_vtable_ffiagentevents(&events_table);
    tavelin_ffi_fn_init_callback_vtable_ffibrowserdriver(&driver_table);

    /* close_tab answering TabNotFound(7): the same bytes come back. */
    CoreCallStatus status = fresh_status();
    tavelin_ffi_fn_method_ffibrowserdriver_close_tab(1, 7, &status);
    CHECK(status.code == 1 && holds_hex(status.errorBuf, TAVELIN_GOLDEN_TAB_NOT_FOUND_7));
    release(status.errorBuf);
    /* The call took handle 1 over and freed it once, on the error path too. */
    CHECK(frees[1] == 1);

    /* list_tabs: one tab, same bytes back. */
    status = fresh_status();
    CoreBuffer tabs = tavelin_ffi_fn_method_ffibrowserdriver_list_tabs(3, &status);
    CHECK(status.code == 0 && holds_hex(tabs, TAVELIN_GOLDEN_ONE_TAB));
    release(tabs);
    CHECK(frees[3] == 1);

    /* cdp answering status 2 with nothing: Other(""). */
    status = fresh_status();
    /* The two arguments pass through the core into cdp, which checks the method's text and
       releases both. */
    CoreBuffer result = tavelin_ffi_fn_method_ffibrowserdriver_cdp(5, 2, copy_text("Page.reload"), copy_text("{}"), &status);
    CHECK(status.code == 1 && holds_hex(status.errorBuf, TAVELIN_GOLDEN_OTHER_EMPTY));
    CHECK(result.data == NULL);
    release(status.errorBuf);
    CHECK(frees[5] == 1);

    /* on_tool_call with an event it cannot read: no entry call, one free. */
    status = fresh_status();
    /* Phase 9 is not in the enum. The core refuses the event itself, so tool_call is not reached,
       yet handle 7 must still be freed or it would leak. */
    tavelin_ffi_fn_method_ffiagentevents_on_tool_call(7, copy_hex("0000000900"), &status);
    CHECK(status.code == 2 && tool_calls == 0 && frees[7] == 1);
    CHECK(holds_text(status.errorBuf, "event: Invalid FfiToolCallPhase enum value: 9"));
    release(status.errorBuf);

    status = fresh_status();
    /* The two addresses differ only in the fragment, so they count as the same document. */
    CHECK(tavelin_ffi_fn_func_ts_same_document(copy_text("https://a.test/#x"), copy_text("https://a.test/"), &status) == 1);
    CHECK(status.code == 0);

    /* Placed ahead of the services because its first check depends on the process's first command
       id. */
    typescript_calls();

    /* The content blocker, with no list to download: it turns ready with an
     * engine from no lists, which blocks and hides nothing. */
    char folder[] = "/tmp/tavelin-c-program-XXXXXX";
    /* mkdtemp writes the chosen name over the X's, so `folder` has to be a writable array and not
       a pointer to a literal. */
    CHECK(mkdtemp(folder) != NULL);
    char sources[sizeof folder + 16];
    snprintf(sources, sizeof sources, "%s/sources", folder);
    FILE* empty_sources = fopen(sources, "w");
    CHECK(empty_sources != NULL);
    fclose(empty_sources);
    /* Set before the constructor below, so that the service finds the empty list of sources from
       the start. */
    setenv("TAVELIN_FILTER_SOURCES", sources, 1);
    char cache[sizeof folder + 16];
    snprintf(cache, sizeof cache, "%s/adblock", folder);
    status = fresh_status();
    uint64_t blocker = tavelin_ffi_fn_constructor_adblockservice_new(copy_text(cache), &status);
    /* The core's handle must be even, while the callback handles used above, 1, 3, 5 and 7, are
       odd, which keeps the two kinds apart. */
    CHECK(status.code == 0 && blocker != 0 && blocker % 2 == 0);
    int ready = 0;
    /* The service becomes ready in its own time after the constructor returns. The loop allows up
       to 1000 pauses of 5 ms, about 5 seconds, and skips the pause once it is ready. */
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
    /* Three zero bytes: every field of the decision is off or absent. */
    CHECK(status.code == 0 && holds_hex(decision, "000000"));
    release(decision);
    status = fresh_status();
    CoreBuffer css = tavelin_ffi_fn_method_adblockservice_cosmetic_css(
        tavelin_ffi_fn_clone_adblockservice(blocker, &status), copy_text("https://ads.test/"), &status);
    /* No rules give an empty text, not an error. The buffer is released all the same. */
    CHECK(status.code == 0 && css.len == 0);
    release(css);
    status = fresh_status();
    CoreBuffer refused_type = tavelin_ffi_fn_method_adblockservice_check_request(
        tavelin_ffi_fn_clone_adblockservice(blocker, &status), copy_text("https://ads.test/a.png"), copy_text(""),
        copy_hex("0000000d"), &status);
    /* 0d is 13, outside the enum. The message names the argument, which tells this refusal from
       one about the addresses. */
    CHECK(status.code == 2 && refused_type.data == NULL);
    CHECK(holds_text(status.errorBuf, "resource_type: Invalid FfiResourceType enum value: 13"));
    release(status.errorBuf);
    status = fresh_status();
    tavelin_ffi_fn_free_adblockservice(blocker, &status);
    CHECK(status.code == 0);
    store_calls();
    /* Reuses the temporary folder as the core's data directory, so it runs after mkdtemp has
       filled in the name. */
    routine_calls(folder);

    if (failures == 0)
        puts("all checks passed");
    /* The exit code gives only pass or fail. The details have already gone to stderr, one line for
       each failed check. */
    return failures == 0 ? 0 : 1;
}

/* clang-format on */
