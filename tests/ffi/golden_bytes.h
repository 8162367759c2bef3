/* The value encoding's golden bytes, shared by the core's and the user
 * interface's tests and by the C program. Hex, two digits per byte. C11 and
 * C++. */
#ifndef TAVELIN_GOLDEN_BYTES_H
#define TAVELIN_GOLDEN_BYTES_H

/* Each value's bytes stand as the codec writes them, one field a literal. */
/* clang-format off */
/* FfiBlockDecision: blocked, no redirect, filter "||ads.com" (nine bytes). */
#define TAVELIN_GOLDEN_BLOCK_DECISION "01" "00" "01" "00000009" "7c7c6164732e636f6d"
/* FfiDriverError TabNotFound(7). */
#define TAVELIN_GOLDEN_TAB_NOT_FOUND_7 "00000001" "0000000000000007"
/* FfiDriverError Other(""). */
#define TAVELIN_GOLDEN_OTHER_EMPTY "00000004" "00000000"
/* [FfiTabInfo] holding tab 3, "https://a.test/", "A", active, certificate valid. */
#define TAVELIN_GOLDEN_ONE_TAB \
    "00000001" "0000000000000003" "0000000f" "68747470733a2f2f612e746573742f" "00000001" "41" "01" "00" "00" "00" "01"

typedef struct TavelinGoldenCase {
    const char* name;
    const char* type;         /* the interface type read from the bytes */
    const char* hex;
    const char* ui_outcome;   /* "ok" or the BindingError case the bindings raise */
    const char* core_outcome; /* "ok" or the core reader's message */
    int round_trip;           /* writing the value read gives the same bytes */
} TavelinGoldenCase;

static const TavelinGoldenCase kTavelinGoldenCases[] = {
    {"block decision", "FfiBlockDecision", TAVELIN_GOLDEN_BLOCK_DECISION, "ok", "ok", 1},
    {"1.5 s after the epoch", "timestamp", "0000000000000001" "1dcd6500", "ok", "ok", 1},
    {"1.5 s before the epoch", "timestamp", "ffffffffffffffff" "1dcd6500", "ok", "ok", 1},
    {"0.5 s before the epoch, as written", "timestamp", "ffffffffffffffff" "00000000", "ok", "ok", 1},
    {"empty text, absent optional, empty sequence", "FfiPermissionPrompt", "00000000" "00" "00000000", "ok", "ok", 1},
    {"TabNotFound(7)", "FfiDriverError", TAVELIN_GOLDEN_TAB_NOT_FOUND_7, "ok", "ok", 1},
    {"one tab", "[FfiTabInfo]", TAVELIN_GOLDEN_ONE_TAB, "ok", "ok", 1},
    {"optional tag 2", "FfiBlockDecision", "01" "02", "unexpectedOptionalTag", "Invalid optional tag: 2", 0},
    {"FfiResourceType 0", "FfiResourceType", "00000000", "unexpectedEnumCase", "Invalid FfiResourceType enum value: 0", 0},
    {"FfiResourceType 13", "FfiResourceType", "0000000d", "unexpectedEnumCase", "Invalid FfiResourceType enum value: 13", 0},
    {"a byte extra", "FfiBlockDecision", TAVELIN_GOLDEN_BLOCK_DECISION "00", "incompleteData", "1 bytes left over after the value", 0},
    {"cut short", "FfiBlockDecision", "01" "00" "01" "00000009" "7c7c6164732e636f", "bufferOverflow", "the buffer ends inside a value", 0},
    {"a count of 2147483647 in 8 bytes", "[string]", "7fffffff" "00000000", "bufferOverflow", "the buffer ends inside a value", 0},
    {"a negative length", "string", "ffffffff", "bufferOverflow", "Invalid length: -1", 0},
    {"invalid UTF-8", "string", "00000003" "61ff62", "ok", "ok", 0},
    {"bool 02", "FfiBlockDecision", "02" "00" "00", "ok", "Invalid bool value: 2", 0},
};

/* clang-format on */

#endif
