#pragma once
// The profile store's one error type.
//
// Threads: plain values, any thread.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/base/result.h"
#include "core/base/sqlite.h"

namespace tavelin::store {

class Error {
public:
    enum class Kind {
        Database,            // the database library's error
        Json,                // a JSON reading or writing error
        Io,                  // a file-system error
        NotFound,            // names what is missing
        InvalidInput,        // says what is wrong
        UnsupportedVersion,  // the schema version found
        FullDiskAccess,      // a file path
        Read,                // a file path and a message
        Suggestions,         // a message
    };

    // SQLite failures become Database, so TRY passes them on.
    Error(sqlite::Error database);  // NOLINT(google-explicit-constructor)

    static Error json(std::string message);
    static Error io(std::string message);
    static Error not_found(std::string what);
    static Error invalid_input(std::string what);
    static Error unsupported_version(std::int64_t version);
    static Error full_disk_access(std::string path);
    static Error read(std::string path, std::string message);
    static Error suggestions(std::string message);

    Kind kind() const { return kind_; }
    // The text the variant carries (for Read the message, for FullDiskAccess
    // the path, for UnsupportedVersion the number).
    const std::string& message() const { return message_; }
    // The file path of FullDiskAccess and Read; empty otherwise.
    const std::string& path() const { return path_; }
    // The version of UnsupportedVersion, SQLite's extended code of Database;
    // 0 otherwise.
    std::int64_t number() const { return number_; }

    // The display text shown to the user ("database: database is locked").
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, std::string message, std::string path = {}, std::int64_t number = 0);

    Kind kind_;
    std::string message_;
    std::string path_;
    std::int64_t number_ = 0;
};

// The variant's name as written in the header ("InvalidInput").
const char* kind_name(Error::Kind kind);

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace tavelin::store
