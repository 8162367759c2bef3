// The profile store behind the interface: each call is one store operation.

#include "core/store/service.h"

#include <utility>

#include "core/ffi/runtime_guard.h"
#include "core/store/records.h"

namespace tavelin::store {
namespace {

// Shared by the getter and the setter below, which must use the same key.
constexpr const char* kSyncEnabled = "sync_enabled";

// to_ffi is an overload set and cannot be handed to map by name; this generic lambda picks the
// overload once the value's type is known. A vector goes to the template, which converts element
// by element, and a single record to its own overload. The value is taken by copy or move, so it
// can be moved on.
constexpr auto converted = [](auto value) { return to_ffi(std::move(value)); };

}  // namespace

// The result of opening goes on unchecked, since `with` handles a failure for both ways of
// opening.
tl::expected<ffi::Ref<TavelinStoreObject>, ffi::StoreError> TavelinStoreObject::open(const std::string& path,
                                                                                     SuggestionSource source)
{
    return with(store::Store::open(path), std::move(source));
}

tl::expected<ffi::Ref<TavelinStoreObject>, ffi::StoreError> TavelinStoreObject::in_memory(SuggestionSource source)
{
    return with(store::Store::open_in_memory(), std::move(source));
}

// Builds the object in the order its parts depend on one another: the opened store, a runtime,
// then a provider on that runtime's executor. A failure at any step returns before the object
// exists, and what was made so far is released by its owners.
tl::expected<ffi::Ref<TavelinStoreObject>, ffi::StoreError> TavelinStoreObject::with(store::Result<store::Store> opened,
                                                                                     SuggestionSource source)
{
    // Checked first, so that no worker thread is started for a store that did not open.
    if (!opened)
        return tl::unexpected(store_error(opened.error()));
    auto runtime = base::Runtime::create({.worker_threads = 1, .thread_name = "tavelin-store"});
    // This error comes from the runtime and not from the store, so store_error does not apply and
    // the Io variant is filled in directly.
    if (!runtime)
        return tl::unexpected(ffi::StoreError{ffi::StoreError::Io{runtime.error().message}});
    std::shared_ptr<base::Runtime> shared = ffi::share_runtime(std::move(*runtime));
    auto provider = store::DuckDuckGoSuggestions::create(shared->executor(), std::move(source.endpoint),
                                                         std::move(source.test_options));
    if (!provider)
        return tl::unexpected(store_error(provider.error()));
    return ffi::Ref<TavelinStoreObject>::adopt(
        new TavelinStoreObject(std::move(*opened), std::move(shared), std::move(*provider)));
}

TavelinStoreObject::TavelinStoreObject(store::Store store, std::shared_ptr<base::Runtime> runtime,
                                       std::shared_ptr<store::RemoteSuggestions> provider)
    : store_(std::move(store)), runtime_(std::move(runtime)), provider_(std::move(provider))
{
}

// The provider's client runs on the runtime's executor, so the provider goes first. The order is
// spelled out here and does not depend on how the members are declared. Both are shared pointers:
// a reset gives up this object's share, and the thing itself goes with its last owner.
TavelinStoreObject::~TavelinStoreObject()
{
    provider_.reset();
    runtime_.reset();
}

tl::expected<std::int64_t, ffi::StoreError> TavelinStoreObject::record_visit(ffi::FfiVisit visit)
{
    // The clock is read only for a visit without a time of its own; otherwise to_store uses the
    // visit's time and ignores this 0.
    std::int64_t now = visit.visited_at_ms ? 0 : store::now_ms();
    return store_.record_visit(to_store(std::move(visit), now)).map_error(store_error);
}

// There is no value to convert on success, so only the error is mapped; store_error keeps the
// store's whole text as the message.
tl::expected<void, ffi::StoreError> TavelinStoreObject::update_title(std::string url, std::string title)
{
    return store_.update_title(url, title).map_error(store_error);
}

// A missing cursor reaches the store as an empty optional and is not an error. On success
// `converted` keeps the store's order; on failure map is skipped and only the error is converted.
tl::expected<std::vector<ffi::FfiHistoryVisit>, ffi::StoreError> TavelinStoreObject::recent_visits(
    std::optional<ffi::FfiHistoryCursor> before, std::uint32_t limit, bool include_agent)
{
    std::optional<store::HistoryCursor> cursor;
    if (before)
        cursor = to_store(*before);
    return store_.recent_visits(cursor, limit, include_agent).map(converted).map_error(store_error);
}

tl::expected<std::vector<ffi::FfiHistoryEntry>, ffi::StoreError> TavelinStoreObject::search_history(std::string text,
                                                                                                    std::uint32_t limit,
                                                                                                    bool include_agent)
{
    return store_.search_history(text, limit, include_agent).map(converted).map_error(store_error);
}

tl::expected<bool, ffi::StoreError> TavelinStoreObject::delete_visit(std::int64_t id)
{
    return store_.delete_visit(id).map_error(store_error);
}

tl::expected<bool, ffi::StoreError> TavelinStoreObject::delete_history_url(std::string url)
{
    return store_.delete_history_url(url).map_error(store_error);
}

tl::expected<std::uint64_t, ffi::StoreError> TavelinStoreObject::delete_history_range(std::int64_t from_ms,
                                                                                      std::int64_t to_ms)
{
    return store_.delete_history_range(from_ms, to_ms).map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::clear_history()
{
    return store_.clear_history().map_error(store_error);
}

tl::expected<std::int64_t, ffi::StoreError> TavelinStoreObject::add_bookmark(std::optional<std::int64_t> parent_id,
                                                                             std::string title, std::string url)
{
    return store_.add_bookmark(parent_id, title, url).map_error(store_error);
}

tl::expected<std::int64_t, ffi::StoreError> TavelinStoreObject::add_bookmark_folder(
    std::optional<std::int64_t> parent_id, std::string title)
{
    return store_.add_bookmark_folder(parent_id, title).map_error(store_error);
}

// The same `converted` as for the lists, here resolved to the overload for one bookmark.
tl::expected<ffi::FfiBookmark, ffi::StoreError> TavelinStoreObject::bookmark(std::int64_t id)
{
    return store_.bookmark(id).map(converted).map_error(store_error);
}

tl::expected<std::vector<ffi::FfiBookmark>, ffi::StoreError> TavelinStoreObject::bookmark_children(
    std::optional<std::int64_t> parent_id)
{
    return store_.bookmark_children(parent_id).map(converted).map_error(store_error);
}

tl::expected<std::vector<ffi::FfiBookmark>, ffi::StoreError> TavelinStoreObject::bookmarks_for_url(std::string url)
{
    return store_.bookmarks_for_url(url).map(converted).map_error(store_error);
}

tl::expected<std::vector<ffi::FfiBookmark>, ffi::StoreError> TavelinStoreObject::search_bookmarks(std::string text,
                                                                                                  std::uint32_t limit)
{
    return store_.search_bookmarks(text, limit).map(converted).map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::move_bookmark(std::int64_t id,
                                                                      std::optional<std::int64_t> parent_id,
                                                                      std::optional<std::uint32_t> position)
{
    return store_.move_bookmark(id, parent_id, position).map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::update_bookmark(std::int64_t id, std::string title,
                                                                        std::optional<std::string> url)
{
    return store_.update_bookmark(id, title, url).map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::delete_bookmark(std::int64_t id)
{
    return store_.delete_bookmark(id).map_error(store_error);
}

// The session is taken by value and moved through the conversion, so the caller's record is used
// up by the call.
tl::expected<std::int64_t, ffi::StoreError> TavelinStoreObject::save_session(ffi::FfiSession session)
{
    return store_.save_session(to_store(std::move(session))).map_error(store_error);
}

// Has three outcomes: a store error, success with nothing saved, and success with a snapshot. The
// to_ffi overloads cover single records and vectors but no optional, so the lambda unwraps it and
// passes an empty one on as success.
tl::expected<std::optional<ffi::FfiSessionSnapshot>, ffi::StoreError> TavelinStoreObject::latest_session()
{
    return store_.latest_session()
        .map([](std::optional<store::SessionSnapshot> found) -> std::optional<ffi::FfiSessionSnapshot> {
            if (!found)
                return std::nullopt;
            return to_ffi(std::move(*found));
        })
        .map_error(store_error);
}

tl::expected<std::vector<ffi::FfiSessionSnapshot>, ffi::StoreError> TavelinStoreObject::session_snapshots()
{
    return store_.session_snapshots().map(converted).map_error(store_error);
}

tl::expected<std::string, ffi::StoreError> TavelinStoreObject::search_engine()
{
    return store_.search_engine().map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::set_search_engine(std::string prefix)
{
    return store_.set_search_engine(prefix).map_error(store_error);
}

tl::expected<std::string, ffi::StoreError> TavelinStoreObject::search_url(std::string query)
{
    return store_.search_url(query).map_error(store_error);
}

tl::expected<bool, ffi::StoreError> TavelinStoreObject::adblock_enabled()
{
    return store_.adblock_enabled().map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::set_adblock_enabled(bool enabled)
{
    return store_.set_adblock_enabled(enabled).map_error(store_error);
}

tl::expected<std::vector<std::string>, ffi::StoreError> TavelinStoreObject::adblock_disabled_lists()
{
    return store_.adblock_disabled_lists().map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::set_adblock_disabled_lists(std::vector<std::string> names)
{
    return store_.set_adblock_disabled_lists(names).map_error(store_error);
}

tl::expected<bool, ffi::StoreError> TavelinStoreObject::restore_session()
{
    return store_.restore_session().map_error(store_error);
}

tl::expected<void, ffi::StoreError> TavelinStoreObject::set_restore_session(bool enabled)
{
    return store_.set_restore_session(enabled).map_error(store_error);
}

tl::expected<bool, ffi::StoreError> TavelinStoreObject::remote_suggestions_enabled()
{
    return store_.remote_suggestions_enabled().map_error(store_error);
}

// Takes effect with the next call of remote_suggestions, which reads the setting before it asks. A
// request already under way is not called back, since its task no longer looks at the store.
tl::expected<void, ffi::StoreError> TavelinStoreObject::set_remote_suggestions_enabled(bool enabled)
{
    return store_.set_remote_suggestions_enabled(enabled).map_error(store_error);
}

// Kept as text under a plain settings key. Only the exact value "true" counts as on; a key that
// was never written, or any other text such as "1", reads as off. A failed read stays an error and
// is not reported as off.
tl::expected<bool, ffi::StoreError> TavelinStoreObject::sync_enabled()
{
    return store_.setting(kSyncEnabled)
        .map([](const std::optional<std::string>& value) { return value == "true"; })
        .map_error(store_error);
}

// Turning it off writes "false" and does not remove the key; the getter reads both states alike.
tl::expected<void, ffi::StoreError> TavelinStoreObject::set_sync_enabled(bool enabled)
{
    return store_.set_setting(kSyncEnabled, enabled ? "true" : "false").map_error(store_error);
}

// Answered by the store alone, without the runtime or the provider, so unlike remote_suggestions
// it needs no check of the calling thread.
tl::expected<std::vector<ffi::FfiSuggestion>, ffi::StoreError> TavelinStoreObject::suggest(std::string input,
                                                                                           std::uint32_t limit)
{
    return store_.suggest(input, limit).map(converted).map_error(store_error);
}

// Blocks the calling thread until the reply, a failure or the provider's time limit. The store and
// the provider are passed by reference, so this object has to stay alive until the call returns.
tl::expected<std::vector<ffi::FfiSuggestion>, ffi::StoreError> TavelinStoreObject::remote_suggestions(
    std::string input, std::uint32_t limit)
{
    // Has to come before block_on: on the runtime's only worker thread the call would wait for a
    // task that this very thread must run.
    ffi::check_off_runtime("TavelinStore::remote_suggestions");
    // The qualified name picks the free function; unqualified, it would find this member. Its
    // arguments and the call itself are evaluated before block_on starts, so the settings are read
    // on this thread and the worker does not wait for the store's lock.
    return runtime_->block_on(store::remote_suggestions(store_, *provider_, std::move(input), limit))
        .map(converted)
        .map_error(store_error);
}

// Converts in both directions: the source into the store's form on the way in, the summary into
// the interface's form on the way out. The two flags are passed on as they are.
tl::expected<ffi::FfiImportSummary, ffi::StoreError> TavelinStoreObject::import_profile(ffi::FfiImportSource source,
                                                                                        bool bookmarks, bool history)
{
    return store_.import(to_store(std::move(source)), bookmarks, history).map(converted).map_error(store_error);
}

}  // namespace tavelin::store
