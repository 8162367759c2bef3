/*
 * Checks the JSON that `op` prints and copies or moves the few members that are needed into plain
 * records. Reading is all or nothing: a member of the wrong type makes its element fail, and one
 * failed element makes the whole output unusable, while unknown members are ignored. Ordinary
 * texts are copied into strings, but credential values stay in wiping buffers throughout. Failed
 * runs take another path, where the words on standard error choose one of the fixed errors.
 */
#include "core/onepassword/parse.h"

#include <initializer_list>
#include <utility>

#include "core/base/text.h"
#include "core/onepassword/json_reader.h"

namespace tavelin::onepassword::detail {

namespace {

using Type = JsonValue::Type;

// Says whether an explicit null counts as a missing member or as a wrong type. The listing refuses
// null; the fields of a login accept it.
enum class Null { is_absent, is_wrong };

// Reads the string member `key` of `object` into `out` (left empty when the
// member is absent); false when it has another type.
bool read_text(const JsonValue& object, std::string_view key, std::optional<std::string>& out, Null null)
{
    const JsonValue* value = object.member(key);
    if (value == nullptr || (null == Null::is_absent && value->type == Type::null))
        return true;
    if (value->type != Type::string)
        return false;
    // This copy is an ordinary string that is not wiped, so credential values must go through
    // take_secret instead.
    out.emplace(value->text.view());
    return true;
}

// The same for a secret value, which is moved out of the tree, not copied.
bool take_secret(JsonValue& object, std::string_view key, std::optional<base::Secret>& out)
{
    JsonValue* value = object.member(key);
    if (value == nullptr || value->type == Type::null)
        return true;
    if (value->type != Type::string)
        return false;
    out.emplace(std::move(value->text));
    return true;
}

std::optional<ListedItem> listed_item(const JsonValue& element)
{
    if (element.type != Type::object)
        return std::nullopt;
    std::optional<std::string> id;
    std::optional<std::string> title;
    // read_text also succeeds when the member is absent, so the required "id" needs its own test,
    // while a missing "title" simply becomes empty.
    if (!read_text(element, "id", id, Null::is_wrong) || !id || !read_text(element, "title", title, Null::is_wrong))
        return std::nullopt;
    ListedItem item{.id = std::move(*id), .title = std::move(title).value_or(""), .hrefs = {}};
    if (const JsonValue* urls = element.member("urls")) {
        if (urls->type != Type::array)
            return std::nullopt;
        for (const JsonValue& url : urls->items) {
            std::optional<std::string> href;
            if (url.type != Type::object || !read_text(url, "href", href, Null::is_wrong))
                return std::nullopt;
            // A URL without "href" still gets an entry, so `hrefs` has one element for each URL,
            // in the same order.
            item.hrefs.push_back(std::move(href).value_or(""));
        }
    }
    return item;
}

// Takes the element as non-const because the secret values are moved out of it. When a later
// member is wrong, the values already taken are released with `field`.
std::optional<ItemField> item_field(JsonValue& element)
{
    ItemField field;
    if (element.type != Type::object || !read_text(element, "purpose", field.purpose, Null::is_absent) ||
        !read_text(element, "type", field.type, Null::is_absent) || !take_secret(element, "value", field.value) ||
        !take_secret(element, "totp", field.totp))
        return std::nullopt;
    return field;
}

bool contains(std::string_view text, std::string_view word)
{
    return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (std::string_view word : words) {
        if (contains(text, word))
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::vector<ListedItem>> read_listing(std::string_view output)
{
    std::optional<JsonValue> root = read_json(output);
    if (!root || root->type != Type::array)
        return std::nullopt;
    std::vector<ListedItem> items;
    items.reserve(root->items.size());
    for (const JsonValue& element : root->items) {
        std::optional<ListedItem> item = listed_item(element);
        if (!item)
            return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

std::optional<std::vector<ItemField>> read_item_fields(std::string_view output)
{
    // Every string of the tree is a base::Secret, so whatever is not moved out
    // below is wiped when the tree is released.
    std::optional<JsonValue> root = read_json(output);
    if (!root || root->type != Type::object)
        return std::nullopt;
    std::vector<ItemField> fields;
    JsonValue* list = root->member("fields");
    // A login without "fields" is valid and gives an empty list, but "fields": null is not an
    // array and is refused below.
    if (list == nullptr)
        return fields;
    if (list->type != Type::array)
        return std::nullopt;
    fields.reserve(list->items.size());
    for (JsonValue& element : list->items) {
        std::optional<ItemField> field = item_field(element);
        if (!field)
            return std::nullopt;
        fields.push_back(std::move(*field));
    }
    return fields;
}

OpError classify_failure(std::string_view standard_error)
{
    // Repaired first, since standard error may hold any bytes, and lower-cased because the words
    // below are compared exactly.
    std::string text = base::ascii_lowercase(base::repair_utf8(standard_error));
    OpError error = OpError::Failed(op_step::exited_with_error);
    // Both parts are required: "permission denied" stays Failed. The order matters as well:
    // "authorization failed: 1Password is locked" has no refusal word, so it falls through to the
    // next test and becomes Locked.
    if (contains(text, "authorization") && contains_any(text, {"denied", "dismissed", "declined"}))
        error = OpError::Declined();
    else if (contains_any(text, {"not currently signed in", "not signed in", "no accounts configured", "locked"}))
        error = OpError::Locked();
    else if (contains(text, "desktop app"))
        error = OpError::Locked();
    // The copy may repeat anything `op` wrote; the returned error holds only fixed text, so
    // nothing of it is left behind.
    base::wipe(text);
    return error;
}

}  // namespace tavelin::onepassword::detail
