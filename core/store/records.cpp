// The store's records in their interface forms: fields of the same name in
// the same order, enumerations variant to variant.

#include "core/store/records.h"

#include <utility>

#include "core/base/text.h"

namespace tavelin::store {
namespace {

// Both enumerations list the same variants in the same order; the interface's
// count from 1.
template <class To, class From>
To same_variant(From value, int offset)
{
    // Converts by number alone: Browser::Safari is 3 and crosses as 4, and -1 brings it back. A
    // variant added to or moved in just one of the two enumerations would shift the ones after it
    // without a compile error.
    return static_cast<To>(static_cast<int>(value) + offset);
}

ffi::FfiTransition to_ffi(store::Transition transition)
{
    return same_variant<ffi::FfiTransition>(transition, 1);
}

// Expects one of the interface's variants, which start at 1; no range check is made, so 0 would
// become -1.
store::Transition to_store(ffi::FfiTransition transition)
{
    return same_variant<store::Transition>(transition, -1);
}

}  // namespace

// Several kinds lose their distinction on the way: Database and Json both arrive as Database, and
// Read arrives as Parse. The switch has no default, so that compilers can point out a kind not yet
// mapped.
ffi::StoreError store_error(const store::Error& error)
{
    using Kind = store::Error::Kind;
    // Repaired once, ahead of the switch, because error texts can carry bytes of file names that
    // are not valid UTF-8. Only one branch runs, so each may move the message.
    std::string message = base::repair_utf8(error.text());
    switch (error.kind()) {
    case Kind::Database:
    case Kind::Json:
        return {ffi::StoreError::Database{std::move(message)}};
    case Kind::Io:
        return {ffi::StoreError::Io{std::move(message)}};
    case Kind::NotFound:
        return {ffi::StoreError::NotFound{std::move(message)}};
    case Kind::InvalidInput:
        return {ffi::StoreError::InvalidInput{std::move(message)}};
    case Kind::UnsupportedVersion:
        return {ffi::StoreError::UnsupportedVersion{std::move(message)}};
    case Kind::FullDiskAccess:
        // The one case that also hands over a path, repaired separately from the message.
        return {ffi::StoreError::FullDiskAccessRequired{base::repair_utf8(error.path()), std::move(message)}};
    case Kind::Read:
        return {ffi::StoreError::Parse{std::move(message)}};
    case Kind::Suggestions:
        // Leaves the switch for the Remote error below, which also gives the function a result for
        // a value outside the enumeration.
        break;
    }
    return {ffi::StoreError::Remote{std::move(message)}};
}

// A visit that brings no time of its own gets `now` from the caller. Only an absent time is
// replaced: an explicit 0 stays 0.
store::Visit to_store(ffi::FfiVisit visit, std::int64_t now)
{
    return {.url = std::move(visit.url),
            .title = std::move(visit.title),
            .transition = to_store(visit.transition),
            .agent_session = std::move(visit.agent_session),
            .visited_at = visit.visited_at_ms.value_or(now)};
}

store::HistoryCursor to_store(const ffi::FfiHistoryCursor& cursor)
{
    return {.visited_at = cursor.visited_at_ms, .id = cursor.id};
}

// Takes the session by value and walks it through non-const references, so that strings are moved
// out instead of copied. Windows and tabs keep their order.
store::Session to_store(ffi::FfiSession session)
{
    store::Session converted;
    converted.windows.reserve(session.windows.size());
    for (ffi::FfiSessionWindow& window : session.windows) {
        // The reference is used only until the next window is appended, and the reserve above
        // keeps the vector from reallocating meanwhile.
        store::SessionWindow& into = converted.windows.emplace_back();
        into.selected = window.selected;
        into.tabs.reserve(window.tabs.size());
        for (ffi::FfiSessionTab& tab : window.tabs)
            into.tabs.push_back({.url = std::move(tab.url),
                                 .title = std::move(tab.title),
                                 .pinned = tab.pinned,
                                 .agent = std::move(tab.agent_metadata)});
    }
    return converted;
}

// Counterpart of to_ffi for ImportSource, for a profile the user interface hands back to start an
// import. The browser's number goes down by one again, so 4 becomes Safari.
store::import::ImportSource to_store(ffi::FfiImportSource source)
{
    return {.browser = same_variant<store::import::Browser>(source.browser, -1),
            .profile = std::move(source.profile),
            .path = std::filesystem::path(std::move(source.path)),
            .needs_full_disk_access = source.needs_full_disk_access,
            .install = std::move(source.install)};
}

ffi::FfiHistoryVisit to_ffi(store::HistoryVisit visit)
{
    return {.id = visit.id,
            .url = std::move(visit.url),
            .title = std::move(visit.title),
            .visited_at_ms = visit.visited_at,
            .transition = to_ffi(visit.transition),
            .agent_session = std::move(visit.agent_session),
            .agent = visit.agent};
}

// `agent_only` has no field in the store's entry and is derived here: an entry with last_visit 0
// and last_any_visit 5000 is marked, one with any other last_visit is not.
ffi::FfiHistoryEntry to_ffi(store::HistoryEntry entry)
{
    return {.url = std::move(entry.url),
            .title = std::move(entry.title),
            .visit_count = entry.visit_count,
            .typed_count = entry.typed_count,
            .last_visit_ms = entry.last_visit,
            .last_any_visit_ms = entry.last_any_visit,
            .agent_only = entry.last_visit == 0};
}

// The kind is matched by name and not by number, so the order of the two enumerations does not
// matter. Whatever is not a Folder crosses as Url, which a third kind would do too.
ffi::FfiBookmark to_ffi(store::Bookmark bookmark)
{
    return {.id = bookmark.id,
            .parent_id = bookmark.parent_id,
            .kind = bookmark.kind == store::BookmarkKind::Folder ? ffi::FfiBookmarkKind::Folder
                                                                 : ffi::FfiBookmarkKind::Url,
            .title = std::move(bookmark.title),
            .url = std::move(bookmark.url),
            .position = bookmark.position,
            .created_at_ms = bookmark.created_at};
}

// Mirrors to_store for sessions, with the tab's `agent` going back into `agent_metadata`. A tab
// field added to one direction only would be lost when a saved session makes the round trip.
ffi::FfiSessionSnapshot to_ffi(store::SessionSnapshot snapshot)
{
    ffi::FfiSessionSnapshot converted{.id = snapshot.id, .saved_at_ms = snapshot.saved_at, .session = {}};
    converted.session.windows.reserve(snapshot.session.windows.size());
    for (store::SessionWindow& window : snapshot.session.windows) {
        ffi::FfiSessionWindow& into = converted.session.windows.emplace_back();
        into.selected = window.selected;
        into.tabs.reserve(window.tabs.size());
        for (store::SessionTab& tab : window.tabs)
            into.tabs.push_back({.url = std::move(tab.url),
                                 .title = std::move(tab.title),
                                 .pinned = tab.pinned,
                                 .agent_metadata = std::move(tab.agent)});
    }
    return converted;
}

// Copies from a const reference, so the caller keeps its source. The path's native bytes need not
// be UTF-8 and are repaired; the profile and install names pass as they are.
ffi::FfiImportSource to_ffi(const store::import::ImportSource& source)
{
    return {.browser = same_variant<ffi::FfiBrowser>(source.browser, 1),
            .profile = source.profile,
            .path = base::repair_utf8(source.path.native()),
            .needs_full_disk_access = source.needs_full_disk_access,
            .install = source.install};
}

// Naming each field keeps the four counters, all of one type, from being swapped by position.
ffi::FfiImportSummary to_ffi(const store::import::ImportSummary& summary)
{
    return {.bookmarks_added = summary.bookmarks_added,
            .bookmarks_skipped = summary.bookmarks_skipped,
            .visits_added = summary.visits_added,
            .visits_skipped = summary.visits_skipped};
}

// The kind crosses by number, so both suggestion enumerations must keep the same order.
ffi::FfiSuggestion to_ffi(store::Suggestion suggestion)
{
    return {.kind = same_variant<ffi::FfiSuggestionKind>(suggestion.kind, 1),
            .title = std::move(suggestion.title),
            .url = std::move(suggestion.url)};
}

}  // namespace tavelin::store
