/*
 * Builds the store's error values and turns them into text. Each factory fixes the kind and fills
 * only the fields that kind uses, and all of them, like the conversion from a SQLite error, end in
 * the one private constructor. text() later picks its wording by kind and reads the message or the
 * path the factory filled, so a new kind needs a factory and a case in both switches.
 */
#include "core/store/error.h"

#include <utility>

namespace tavelin::store {

Error::Error(Kind kind, std::string message, std::string path, std::int64_t number)
    : kind_(kind), message_(std::move(message)), path_(std::move(path)), number_(number)
{
}

// The number keeps SQLite's code beside the message, so a caller can test it without parsing text.
Error::Error(sqlite::Error database) : Error(Kind::Database, std::move(database.message), {}, database.code) {}

Error Error::json(std::string message)
{
    return Error(Kind::Json, std::move(message));
}
Error Error::io(std::string message)
{
    return Error(Kind::Io, std::move(message));
}
Error Error::not_found(std::string what)
{
    return Error(Kind::NotFound, std::move(what));
}
Error Error::invalid_input(std::string what)
{
    return Error(Kind::InvalidInput, std::move(what));
}
Error Error::unsupported_version(std::int64_t version)
{
    // The version is kept twice: 7 gives the message "7" for text() and the number 7 for callers
    // that compare.
    return Error(Kind::UnsupportedVersion, std::to_string(version), {}, version);
}
Error Error::full_disk_access(std::string path)
{
    // A copy, because both fields hold the path; moving it into the message would leave path_
    // without it, and text() prints path_.
    std::string message = path;
    return Error(Kind::FullDiskAccess, std::move(message), std::move(path));
}
Error Error::read(std::string path, std::string message)
{
    return Error(Kind::Read, std::move(message), std::move(path));
}
Error Error::suggestions(std::string message)
{
    return Error(Kind::Suggestions, std::move(message));
}

std::string Error::text() const
{
    std::string out;
    switch (kind_) {
    case Kind::Database:
        out = "database: ";
        out += message_;
        break;
    case Kind::Json:
        out = "json: ";
        out += message_;
        break;
    case Kind::Io:
        out = "filesystem: ";
        out += message_;
        break;
    case Kind::NotFound:
        out = "not found: ";
        out += message_;
        break;
    case Kind::InvalidInput:
        out = "invalid input: ";
        out += message_;
        break;
    case Kind::UnsupportedVersion:
        out = "the database has schema version ";
        out += message_;
        out += ", newer than this tavelin supports";
        break;
    // The permission a Mac asks for has no Linux name: this is the plain refusal.
    case Kind::FullDiskAccess:
        out = "tavelin needs permission to read ";
        out += path_;
        break;
    case Kind::Read:
        out = "could not read ";
        out += path_;
        out += ": ";
        out += message_;
        break;
    case Kind::Suggestions:
        out = "search suggestions: ";
        out += message_;
        break;
    }
    return out;
}

const char* kind_name(Error::Kind kind)
{
    switch (kind) {
    case Error::Kind::Database:
        return "Database";
    case Error::Kind::Json:
        return "Json";
    case Error::Kind::Io:
        return "Io";
    case Error::Kind::NotFound:
        return "NotFound";
    case Error::Kind::InvalidInput:
        return "InvalidInput";
    case Error::Kind::UnsupportedVersion:
        return "UnsupportedVersion";
    case Error::Kind::FullDiskAccess:
        return "FullDiskAccess";
    case Error::Kind::Read:
        return "Read";
    case Error::Kind::Suggestions:
        return "Suggestions";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new kind has no case.
    return "Database";
}

}  // namespace tavelin::store
