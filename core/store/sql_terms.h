#pragma once
// The searches' word filter, shared by the history, bookmark and suggestion
// queries of this folder; not part of the store's interface.
// Threads: plain functions; the statement belongs to its connection's owner.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sqlite.h"
#include "core/store/error.h"

namespace tavelin::store {

// Prepares user text for "LIKE ? ESCAPE '\'": a backslash before each "%",
// "_" and "\"; everything else as it is.
std::string like_escape(std::string_view text);

// For each of `count` terms numbered from 1, appends
// " AND (url LIKE ?n ESCAPE '\' OR title LIKE ?n ESCAPE '\')", and binds
// parameter n to "%" + like_escape(term n) + "%".
void append_term_clauses(std::string& sql, std::size_t count);
[[nodiscard]] Result<void> bind_terms(sqlite::Statement& statement, const std::vector<std::string>& terms);

}  // namespace tavelin::store
