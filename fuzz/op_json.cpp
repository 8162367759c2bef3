// The reader of `op`'s JSON output on any bytes. It accepts exactly what the
// strict JSON reader accepts within its depth, and the strings it decodes
// (credential values, also as a login's fields) are in no heap block at the
// moment that block is given back: this binary's operator new and delete go
// through malloc and free, so each freed block's bytes can be looked at while
// the reader's value lives and dies.

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/onepassword/json_reader.h"
#include "core/onepassword/parse.h"
#include "fuzz/check.h"
#include "tests/support/malloc_new_delete.h"

namespace {

// Copies of the blocks freed while recording, kept in malloc'd memory so that
// keeping them goes through no operator new or delete.
struct FreedBlocks {
    bool recording = false;
    std::size_t count = 0;
    std::size_t capacity = 0;
    char** blocks = nullptr;
    std::size_t* sizes = nullptr;

    void add(const void* block)
    {
        const std::size_t size = malloc_usable_size(const_cast<void*>(block));
        if (count == capacity) {
            capacity = capacity == 0 ? 256 : 2 * capacity;
            blocks = static_cast<char**>(std::realloc(blocks, capacity * sizeof *blocks));
            sizes = static_cast<std::size_t*>(std::realloc(sizes, capacity * sizeof *sizes));
            if (blocks == nullptr || sizes == nullptr)
                std::abort();
        }
        blocks[count] = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
        if (blocks[count] == nullptr)
            std::abort();
        std::memcpy(blocks[count], block, size);
        sizes[count++] = size;
    }

    void clear()
    {
        for (std::size_t i = 0; i < count; ++i)
            std::free(blocks[i]);
        count = 0;
    }

    bool any_holds(std::string_view text) const
    {
        for (std::size_t i = 0; i < count; ++i)
            if (std::string_view(blocks[i], sizes[i]).find(text) != std::string_view::npos)
                return true;
        return false;
    }
};

FreedBlocks freed;

}  // namespace

void tavelin::test::before_free(void* block) noexcept
{
    if (freed.recording)
        freed.add(block);
}

namespace {

using tavelin::onepassword::detail::JsonValue;
using tavelin::onepassword::detail::read_json;

std::size_t depth_of(const nlohmann::json& value)
{
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& item : value)
            deepest = std::max(deepest, depth_of(item));
    return value.is_structured() ? deepest + 1 : 0;
}

void collect(const JsonValue& value, std::vector<std::string>& strings, std::set<std::string>& keys)
{
    if (value.type == JsonValue::Type::string)
        strings.emplace_back(value.text.view());
    for (const auto& item : value.items)
        collect(item, strings, keys);
    for (const auto& member : value.members) {
        keys.insert(member.key);
        collect(member.value, strings, keys);
    }
}

// A text found in a freed block by chance, or that names a key (keys are not
// secret and live in plain strings), proves nothing.
bool telling(std::string_view text, const std::set<std::string>& keys)
{
    if (text.size() < 6)
        return false;
    if (std::set<char>(text.begin(), text.end()).size() < 3)
        return false;
    return std::none_of(keys.begin(), keys.end(),
                        [&](const std::string& key) { return key.find(text) != std::string::npos; });
}

// Runs `read` and then releases what it returned, both while recording the
// freed blocks, and checks that none of them held a text `secrets` names.
template <class Read, class Collect>
void check_wiped(Read read, Collect collect)
{
    freed.recording = true;
    auto value = std::make_unique<decltype(read())>(read());
    freed.recording = false;
    std::vector<std::string> secrets;
    std::set<std::string> plain;
    collect(*value, secrets, plain);
    freed.recording = true;
    value.reset();
    freed.recording = false;
    for (const std::string& text : secrets)
        if (telling(text, plain))
            FUZZ_CHECK(!freed.any_holds(text), "a freed block holds a decoded secret");
    freed.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const bool read = read_json(input).has_value();
    // Standard JSON allows duplicate keys, and so does this reader.
    auto strict = tavelin::base::parse_json(input, tavelin::base::DuplicateKeys::keep_last);
    if (strict && depth_of(*strict) <= tavelin::base::max_json_depth)
        FUZZ_CHECK(read, "the reader accepts JSON within its depth");
    // Numbers are not kept, so one beyond a double's range is still JSON here.
    FUZZ_CHECK(!read || strict.has_value() || strict.error().message.starts_with("number overflow"),
               "the reader accepts only JSON");

    check_wiped(
        [&] { return read_json(input); },
        [](const std::optional<JsonValue>& value, std::vector<std::string>& secrets, std::set<std::string>& plain) {
            if (value)
                collect(*value, secrets, plain);
        });
    check_wiped([&] { return tavelin::onepassword::detail::read_item_fields(input); },
                [](const auto& fields, std::vector<std::string>& secrets, std::set<std::string>& plain) {
                    if (!fields)
                        return;
                    for (const auto& field : *fields) {
                        for (const auto* secret : {&field.value, &field.totp})
                            if (*secret)
                                secrets.emplace_back((*secret)->view());
                        for (const auto* text : {&field.purpose, &field.type})
                            if (*text)
                                plain.insert(**text);
                    }
                });
    return 0;
}
