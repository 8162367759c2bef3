#include "core/base/secret.h"

#include <utility>

#include <openssl/crypto.h>

namespace tavelin::base {

bool constant_time_equals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<char> bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text)
{
    // data() is writable over [0, capacity()]; the last byte is the terminator,
    // which is zero already.
    wipe(std::span<char>(text.data(), text.capacity()));
    text.clear();
}

Secret::Secret(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

Secret Secret::take(std::string& source)
{
    Secret secret(source);
    wipe(source);
    return secret;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_.clear();
}

Secret& Secret::operator=(Secret&& other) noexcept
{
    if (this != &other) {
        clear();
        bytes_.swap(other.bytes_);
    }
    return *this;
}

// The vector's own release goes through WipingAllocator::deallocate.
Secret::~Secret() = default;

Secret Secret::clone() const
{
    return Secret(view());
}

void Secret::append(std::string_view bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void Secret::clear()
{
    // Swapping with an empty vector hands the old block to deallocate(), which
    // wipes all of it, the spare capacity included.
    std::vector<char, WipingAllocator<char>>().swap(bytes_);
}

}  // namespace tavelin::base
