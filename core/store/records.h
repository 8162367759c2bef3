#pragma once
// The profile store's records and errors in their core-interface forms, both
// ways, for the store's service and the core's exports.
//
// Threads: pure functions, any thread.

#include <vector>

#include "core/ffi/ffi.h"
#include "core/store/bookmarks.h"
#include "core/store/error.h"
#include "core/store/history.h"
#include "core/store/import/types.h"
#include "core/store/sessions.h"
#include "core/store/suggest.h"

namespace tavelin::store {

// The variant of the store error's kind, with its whole display text as
// message (Database and Json both Database; for FullDiskAccess also the
// path, invalid UTF-8 replaced).
[[nodiscard]] ffi::StoreError store_error(const store::Error& error);

// `visited_at` is the visit's own time, or `now` when it has none.
[[nodiscard]] store::Visit to_store(ffi::FfiVisit visit, std::int64_t now);
[[nodiscard]] store::HistoryCursor to_store(const ffi::FfiHistoryCursor& cursor);
[[nodiscard]] store::Session to_store(ffi::FfiSession session);
[[nodiscard]] store::import::ImportSource to_store(ffi::FfiImportSource source);

[[nodiscard]] ffi::FfiHistoryVisit to_ffi(store::HistoryVisit visit);
[[nodiscard]] ffi::FfiHistoryEntry to_ffi(store::HistoryEntry entry);
[[nodiscard]] ffi::FfiBookmark to_ffi(store::Bookmark bookmark);
[[nodiscard]] ffi::FfiSessionSnapshot to_ffi(store::SessionSnapshot snapshot);
[[nodiscard]] ffi::FfiImportSource to_ffi(const store::import::ImportSource& source);
[[nodiscard]] ffi::FfiImportSummary to_ffi(const store::import::ImportSummary& summary);
[[nodiscard]] ffi::FfiSuggestion to_ffi(store::Suggestion suggestion);

// Element by element, in order.
template <class T>
[[nodiscard]] auto to_ffi(std::vector<T> values)
{
    std::vector<decltype(to_ffi(std::move(values.front())))> converted;
    converted.reserve(values.size());
    for (T& value : values)
        converted.push_back(to_ffi(std::move(value)));
    return converted;
}

}  // namespace tavelin::store
