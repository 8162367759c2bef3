#pragma once
// What the updater's tests make for themselves: an Ed25519 signing key, tar
// archives written byte by byte (so they may hold what `tar` would refuse to
// write), and SHA-256 digests.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::updates::test {

class SigningKey {
public:
    SigningKey();  // a fresh key pair
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The base64 of the raw 32-byte public key.
    [[nodiscard]] std::string publicKey() const;
    // The base64 of the signature of `bytes`, as a ".sig" file holds it.
    [[nodiscard]] std::string sign(std::string_view bytes) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

struct TarMember {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link
    std::string content{};
    std::string linkTarget{};
    int mode = 0755;
};

// A ustar archive of `members`, in order.
[[nodiscard]] std::string tarArchive(const std::vector<TarMember>& members);

[[nodiscard]] std::string sha256Hex(std::string_view bytes);
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace tavelin::updates::test
