#pragma once
// Property lists for tests, built with libplist and written in either
// encoding, as Safari's own files are.

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <plist/plist.h>

namespace tavelin::store::import::safari::test {

enum class Encoding { compact, xml };

// One value under construction; owns its node until it is put into another.
class Value {
public:
    static Value string(const std::string& text) { return Value(plist_new_string(text.c_str())); }
    static Value integer(std::uint64_t n) { return Value(plist_new_uint(n)); }
    static Value array(std::initializer_list<Value> items = {})
    {
        Value value(plist_new_array());
        for (const Value& item : items)
            plist_array_append_item(value.node_, item.release());
        return value;
    }
    static Value dict(std::initializer_list<std::pair<const char*, Value>> items = {})
    {
        Value value(plist_new_dict());
        for (const auto& [key, item] : items)
            plist_dict_set_item(value.node_, key, item.release());
        return value;
    }

    Value(const Value& other) : node_(plist_copy(other.node_)) {}
    Value(Value&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Value& operator=(const Value&) = delete;
    Value& operator=(Value&& other) noexcept
    {
        std::swap(node_, other.node_);
        return *this;
    }
    ~Value()
    {
        if (node_ != nullptr)
            plist_free(node_);
    }

    [[nodiscard]] plist_t node() const { return node_; }

    [[nodiscard]] std::string write(Encoding encoding) const
    {
        char* bytes = nullptr;
        std::uint32_t size = 0;
        if (encoding == Encoding::compact)
            plist_to_bin(node_, &bytes, &size);
        else
            plist_to_xml(node_, &bytes, &size);
        std::string text(bytes, size);
        std::free(bytes);
        return text;
    }

private:
    explicit Value(plist_t node) : node_(node) {}
    // Copies, since initializer lists hand out const items.
    [[nodiscard]] plist_t release() const { return plist_copy(node_); }

    plist_t node_;
};

}  // namespace tavelin::store::import::safari::test
