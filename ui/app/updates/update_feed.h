#pragma once
// The update feed: a small JSON document naming the newest release, signed
// with Ed25519 in a file beside it ("{feed}.sig"). Qt-free and pure, so the
// fuzz target builds it alone; any thread.
//
// The feed:  {"version": "2.0", "notes": "…", "url": "https://…/tavelin-2.0.tar.gz",
//             "size": 12345678, "sha256": "<64 hexadecimal digits>"}
// Fields it does not know are ignored, so a newer feed still reads here.
// The signature file holds the base64 of the 64-byte Ed25519 signature of the
// feed's exact bytes; the key is the base64 of the 32-byte raw public key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tavelin::updates {

struct UpdateFeed {
    std::string version;     // dotted numbers
    std::string notes;       // plain text
    std::string archiveUrl;  // https
    std::uint64_t size = 0;  // the archive's exact size in bytes, above 0
    std::string sha256;      // the archive's digest, lower-case hexadecimal
};

// Reads a feed's bytes; invalid_input naming the first bad field otherwise.
[[nodiscard]] base::Result<UpdateFeed> readUpdateFeed(std::string_view json);

// The numbers of a version of dotted numbers ("2.10.1"), none for anything
// else (empty parts, signs, letters, a part of more than nine digits).
[[nodiscard]] std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view version);
// True when `candidate` is a later version than `ours`, missing parts counting
// as 0 ("2" and "2.0" are the same). False when either is not dotted numbers.
[[nodiscard]] bool isVersionAbove(std::string_view candidate, std::string_view ours);

// Checks that `signatureFile` signs exactly `feed` under `publicKey`; a key
// or signature that does not decode, or a signature of other bytes, fails
// with invalid_input.
[[nodiscard]] base::Result<void> verifyFeedSignature(std::string_view feed, std::string_view signatureFile,
                                                     std::string_view publicKey);

// The feed, read only once its signature holds.
[[nodiscard]] base::Result<UpdateFeed> readVerifiedFeed(std::string_view feed, std::string_view signatureFile,
                                                        std::string_view publicKey);

}  // namespace tavelin::updates
