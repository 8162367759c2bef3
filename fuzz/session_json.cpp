// The stored session snapshot and the disabled filter lists on any bytes (the
// database file is outside input): a text that reads writes back compact, in
// the fixed key order, and reads to an equal value; a key repeated in one
// object never reads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/store/sessions.h"
#include "core/store/settings.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;

// Passes only when the object has exactly these keys in this order. It relies on ordered_json
// iterating in insertion order; a plain json object would come back sorted by key.
bool keys_are(const nlohmann::ordered_json& object, const std::vector<std::string>& keys)
{
    if (!object.is_object() || object.size() != keys.size())
        return false;
    // The sizes are equal by now, so keys[i++] stays in range. An object holding "selected" before
    // "tabs" passes the size test with 2 keys but fails on the first comparison.
    std::size_t i = 0;
    for (const auto& item : object.items())
        if (item.key() != keys[i++])
            return false;
    return true;
}

void check_key_order(const std::string& written)
{
    auto tree = base::parse_ordered_json(written);
    FUZZ_CHECK(tree.has_value(), "the written session reads as JSON");
    // Serializing the parsed tree again must give the same bytes, so a single stray space in the
    // written text fails here.
    FUZZ_CHECK(base::to_json_text(*tree) == written, "the written session is compact");
    FUZZ_CHECK(keys_are(*tree, {"windows"}), "the session has its one key");
    // Indexing a non-const object inserts a missing key, so the key check has to come before this
    // lookup.
    for (const auto& window : (*tree)["windows"]) {
        FUZZ_CHECK(keys_are(window, {"tabs", "selected"}), "a window's keys in order");
        for (const auto& tab : window["tabs"])
            FUZZ_CHECK(keys_are(tab, {"url", "title", "pinned", "agent"}), "a tab's keys in order");
    }
}

void check_session(std::string_view input)
{
    auto session = store::sessions::read_session(input);
    if (!session) {
        FUZZ_CHECK(session.error().kind() == store::Error::Kind::Json, "a session that does not read is Json");
        FUZZ_CHECK(base::is_valid_utf8(session.error().text()), "the error text is valid UTF-8");
        return;
    }
    // Called without DuplicateKeys::keep_last, parse_json refuses repeated keys, so its success
    // shows that the session reader let none through.
    FUZZ_CHECK(base::parse_json(input).has_value(), "a session with a repeated key never reads");
    const std::string written = store::sessions::write_session(*session);
    check_key_order(written);
    auto again = store::sessions::read_session(written);
    // The input itself is not compared with the written text, since it may be spaced or ordered
    // differently; only the values must match.
    FUZZ_CHECK(again.has_value() && *again == *session, "the written session reads to an equal value");
    FUZZ_CHECK(store::sessions::write_session(*again) == written, "writing again gives the same text");
}

void check_disabled_lists(std::string_view input)
{
    auto names = store::settings::read_disabled_lists(input);
    if (!names) {
        FUZZ_CHECK(names.error().kind() == store::Error::Kind::Json, "lists that do not read are Json");
        return;
    }
    // The same strict parse as for sessions, run on the input because the rewritten text would no
    // longer show a repeat.
    FUZZ_CHECK(base::parse_json(input).has_value(), "lists with a repeated key never read");
    const std::string written = store::settings::write_disabled_lists(*names);
    auto tree = base::parse_json(written);
    FUZZ_CHECK(tree.has_value() && base::to_json_text(*tree) == written, "the written lists are compact JSON");
    auto again = store::settings::read_disabled_lists(written);
    FUZZ_CHECK(again.has_value() && *again == *names, "the written lists read to the same names in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Both readers get the same bytes independently: a refusal ends only its own check.
    check_session(input);
    check_disabled_lists(input);
    return 0;
}
