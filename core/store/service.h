#pragma once
// The profile store behind the core interface (the interface's TavelinStore):
// one `Store`, a task runtime of one worker ("tavelin-store") that drives the
// remote suggestions' transfers, the suggestion provider, and nothing else:
// no cache, no copy of a setting. Each
// method is the store operation of the same name with its records converted
// and its error turned into a StoreError.
//
// Threads: every call may come from any thread and several at once; the
// store's lock serialises their database work. remote_suggestions blocks and
// aborts with a message when called on a runtime thread.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/runtime.h"
#include "core/ffi/ffi.h"
#include "core/store/remote_suggestions.h"
#include "core/store/store.h"

namespace tavelin::store {

// Where remote suggestions are asked; tests point it at loopback.
struct SuggestionSource {
    std::string endpoint = std::string(store::DuckDuckGoSuggestions::default_endpoint);
    store::SuggestionTestOptions test_options;
};

class TavelinStoreObject final : public ffi::TavelinStore {
public:
    // Opens or creates the database at `path` (its folders made); the store's
    // errors, or Io with the system's text when the runtime does not start.
    // Nothing stays open after a failure.
    // Remote when the provider cannot be made.
    [[nodiscard]] static tl::expected<ffi::Ref<TavelinStoreObject>, ffi::StoreError> open(const std::string& path,
                                                                                          SuggestionSource source = {});
    // A database in memory only, gone with the object.
    [[nodiscard]] static tl::expected<ffi::Ref<TavelinStoreObject>, ffi::StoreError> in_memory(
        SuggestionSource source = {});

    // The provider goes first, then the runtime, shut down on a thread of its
    // own without waiting; then the store closes.
    ~TavelinStoreObject() override;

    // An absent visit time is the store clock's now.
    tl::expected<std::int64_t, ffi::StoreError> record_visit(ffi::FfiVisit visit) override;
    tl::expected<void, ffi::StoreError> update_title(std::string url, std::string title) override;
    tl::expected<std::vector<ffi::FfiHistoryVisit>, ffi::StoreError> recent_visits(
        std::optional<ffi::FfiHistoryCursor> before, std::uint32_t limit, bool include_agent) override;
    tl::expected<std::vector<ffi::FfiHistoryEntry>, ffi::StoreError> search_history(std::string text,
                                                                                    std::uint32_t limit,
                                                                                    bool include_agent) override;
    tl::expected<bool, ffi::StoreError> delete_visit(std::int64_t id) override;
    tl::expected<bool, ffi::StoreError> delete_history_url(std::string url) override;
    tl::expected<std::uint64_t, ffi::StoreError> delete_history_range(std::int64_t from_ms,
                                                                      std::int64_t to_ms) override;
    tl::expected<void, ffi::StoreError> clear_history() override;

    tl::expected<std::int64_t, ffi::StoreError> add_bookmark(std::optional<std::int64_t> parent_id, std::string title,
                                                             std::string url) override;
    tl::expected<std::int64_t, ffi::StoreError> add_bookmark_folder(std::optional<std::int64_t> parent_id,
                                                                    std::string title) override;
    tl::expected<ffi::FfiBookmark, ffi::StoreError> bookmark(std::int64_t id) override;
    tl::expected<std::vector<ffi::FfiBookmark>, ffi::StoreError> bookmark_children(
        std::optional<std::int64_t> parent_id) override;
    tl::expected<std::vector<ffi::FfiBookmark>, ffi::StoreError> bookmarks_for_url(std::string url) override;
    tl::expected<std::vector<ffi::FfiBookmark>, ffi::StoreError> search_bookmarks(std::string text,
                                                                                  std::uint32_t limit) override;
    tl::expected<void, ffi::StoreError> move_bookmark(std::int64_t id, std::optional<std::int64_t> parent_id,
                                                      std::optional<std::uint32_t> position) override;
    tl::expected<void, ffi::StoreError> update_bookmark(std::int64_t id, std::string title,
                                                        std::optional<std::string> url) override;
    tl::expected<void, ffi::StoreError> delete_bookmark(std::int64_t id) override;

    tl::expected<std::int64_t, ffi::StoreError> save_session(ffi::FfiSession session) override;
    tl::expected<std::optional<ffi::FfiSessionSnapshot>, ffi::StoreError> latest_session() override;
    tl::expected<std::vector<ffi::FfiSessionSnapshot>, ffi::StoreError> session_snapshots() override;

    tl::expected<std::string, ffi::StoreError> search_engine() override;
    tl::expected<void, ffi::StoreError> set_search_engine(std::string prefix) override;
    tl::expected<std::string, ffi::StoreError> search_url(std::string query) override;
    tl::expected<bool, ffi::StoreError> adblock_enabled() override;
    tl::expected<void, ffi::StoreError> set_adblock_enabled(bool enabled) override;
    tl::expected<std::vector<std::string>, ffi::StoreError> adblock_disabled_lists() override;
    tl::expected<void, ffi::StoreError> set_adblock_disabled_lists(std::vector<std::string> names) override;
    tl::expected<bool, ffi::StoreError> restore_session() override;
    tl::expected<void, ffi::StoreError> set_restore_session(bool enabled) override;
    tl::expected<bool, ffi::StoreError> remote_suggestions_enabled() override;
    tl::expected<void, ffi::StoreError> set_remote_suggestions_enabled(bool enabled) override;
    // The phone-sync setting "sync_enabled": true only for the stored text "true".
    tl::expected<bool, ffi::StoreError> sync_enabled() override;
    tl::expected<void, ffi::StoreError> set_sync_enabled(bool enabled) override;

    tl::expected<std::vector<ffi::FfiSuggestion>, ffi::StoreError> suggest(std::string input,
                                                                           std::uint32_t limit) override;
    // Blocks until the provider answered (its time-out is 3 s), the
    // transfer driven by the runtime's worker; the store's lock is not held
    // meanwhile.
    tl::expected<std::vector<ffi::FfiSuggestion>, ffi::StoreError> remote_suggestions(std::string input,
                                                                                      std::uint32_t limit) override;

    // The source's path is taken as a file-system path.
    tl::expected<ffi::FfiImportSummary, ffi::StoreError> import_profile(ffi::FfiImportSource source, bool bookmarks,
                                                                        bool history) override;

private:
    [[nodiscard]] static tl::expected<ffi::Ref<TavelinStoreObject>, ffi::StoreError> with(
        store::Result<store::Store> opened, SuggestionSource source);
    TavelinStoreObject(store::Store store, std::shared_ptr<base::Runtime> runtime,
                       std::shared_ptr<store::RemoteSuggestions> provider);

    store::Store store_;
    // Released after the provider (see the destructor); the deleter ends it unwaited.
    std::shared_ptr<base::Runtime> runtime_;
    std::shared_ptr<store::RemoteSuggestions> provider_;
};

}  // namespace tavelin::store
