#pragma once
// Reading rows of another browser's database, whose columns may hold any
// type: SQLite's readers convert silently (NULL reads as 0), so each column's
// type is asked for in the query itself with typeof() and checked first.
//
// Threads: with the connection's owner.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/sqlite.h"
#include "core/store/error.h"

namespace tavelin::store::import {

// The types a column may hold, as typeof() names them.
struct ColumnRule {
    std::string_view name;  // "urls.title", for the error
    std::initializer_list<std::string_view> types;
};

// Checks that the row's columns `first`, `first` + 1, … (typeof() results)
// hold one of their rule's types; Read naming `file` otherwise.
[[nodiscard]] Result<void> check_column_types(const sqlite::Statement& row, int first,
                                              std::initializer_list<ColumnRule> rules,
                                              const std::filesystem::path& file);

// A database failure while reading the copy of `file`: Read naming `file`.
[[nodiscard]] Error read_failure(const std::filesystem::path& file, const sqlite::Error& error);

}  // namespace tavelin::store::import
