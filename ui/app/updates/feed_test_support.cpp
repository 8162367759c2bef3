/*
 * Gives the updater's tests signatures, archives and digests without outside tools. OpenSSL
 * supplies the Ed25519 key, the signing and SHA-256, while the tar headers are filled in by hand,
 * field by field. The public key and the signatures leave as text through base64(). A failed key
 * generation, export or signing aborts the process, so callers have no error to handle.
 */
#include "ui/app/updates/feed_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tavelin::updates::test {

struct SigningKey::Key {
    EVP_PKEY* pkey = nullptr;
};

SigningKey::SigningKey() : key_(std::make_unique<Key>())
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key_->pkey) != 1)
        std::abort();
    EVP_PKEY_CTX_free(context);
}

SigningKey::~SigningKey()
{
    // Key has no destructor of its own, so the OpenSSL key must be released here, before key_
    // frees the struct.
    EVP_PKEY_free(key_->pkey);
}

std::string SigningKey::publicKey() const
{
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length) != 1 || length != sizeof raw)
        std::abort();
    return base64(std::string_view(reinterpret_cast<const char*>(raw), length));
}

std::string SigningKey::sign(std::string_view bytes) const
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 does its own hashing, so the digest argument is null and the message goes through
    // the one-shot call.
    if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1)
        std::abort();
    EVP_MD_CTX_free(context);
    return base64(std::string_view(reinterpret_cast<const char*>(signature), length)) + "\n";
}

std::string tarArchive(const std::vector<TarMember>& members)
{
    std::string archive;
    for (const TarMember& member : members) {
        char header[512] = {};
        // A field of `width - 1` octal digits and a NUL.
        auto octal = [&](std::size_t at, std::size_t width, unsigned long long value) {
            // Fills from the right, lowest digit first: 0755 at width 8 becomes "0000755" and a
            // NUL.
            for (std::size_t i = width - 1; i-- > 0; value >>= 3)
                header[at + i] = static_cast<char>('0' + (value & 7));
            header[at + width - 1] = '\0';
        };
        std::memcpy(header, member.name.data(), std::min<std::size_t>(member.name.size(), 100));
        octal(100, 8, static_cast<unsigned>(member.mode));
        octal(108, 8, 0);
        octal(116, 8, 0);
        // Only a plain file is followed by data, so the other types must declare size 0.
        octal(124, 12, member.type == '0' ? member.content.size() : 0);
        octal(136, 12, 1700000000);
        header[156] = member.type;
        std::memcpy(header + 157, member.linkTarget.data(), std::min<std::size_t>(member.linkTarget.size(), 100));
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        // The checksum counts its own eight bytes as spaces, so this comes after the other fields
        // and before the sum.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (const char c : header)
            sum += static_cast<unsigned char>(c);
        // Six digits suffice: 512 bytes of 255 add up to 130560, octal 377000.
        std::snprintf(header + 148, 7, "%06o", sum);
        header[155] = ' ';
        archive.append(header, sizeof header);
        if (member.type == '0') {
            archive += member.content;
            // Pads to a whole block: 700 bytes get 324 zeros, 512 get none.
            archive.append((512 - member.content.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the archive's end.
    archive.append(1024, '\0');
    return archive;
}

std::string sha256Hex(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (const unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

std::string base64(std::string_view bytes)
{
    // EVP_EncodeBlock also writes a NUL: 32 bytes need 45, of which 44 are kept.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace tavelin::updates::test
