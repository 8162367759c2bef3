#pragma once
// Query completions from the search engine, below the local suggestions:
// the provider interface, its one provider (DuckDuckGo's autocomplete
// service), the reader of its reply, and remote_suggestions, which decides
// from the store's settings whether anything is sent and turns phrases into
// rows.
//
// Threads: a provider is shared by every caller of the store; fetch() may be
// awaited from any thread, its transfers all driven on the executor the
// provider was made with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/http_client.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/store/error.h"
#include "core/store/suggest.h"

namespace tavelin::store {

class RemoteSuggestions {
public:
    virtual ~RemoteSuggestions() = default;
    // The service's phrases for `query`, in its order, or Suggestions.
    [[nodiscard]] virtual base::Task<Result<std::vector<std::string>>> fetch(std::string query) = 0;
};

// The phrases of a reply of exactly [string, [string, ...]] (the echoed query
// is dropped). Anything else: invalid_input with the JSON reader's message or
// what the shape lacks.
[[nodiscard]] base::Result<std::vector<std::string>> read_suggestion_reply(std::string_view body);

class Store;

// The provider's phrases for typed words as RemoteSearch rows, at most
// `limit` (0 still asks). Nothing is sent when the setting is off or the text
// is not a search. The two settings are read in the call itself, on the
// calling thread, under the store's lock; the task only sends the request and
// reads its reply, without the lock.
[[nodiscard]] base::Task<Result<std::vector<Suggestion>>> remote_suggestions(Store& store, RemoteSuggestions& provider,
                                                                             std::string input, std::uint32_t limit);

// Only for tests: roots to trust instead of the system's store.
struct SuggestionTestOptions {
    std::filesystem::path ca_file;
};

class DuckDuckGoSuggestions final : public RemoteSuggestions {
public:
    static constexpr std::string_view default_endpoint = "https://duckduckgo.com/ac/";
    // The whole exchange, connecting to the end of the body.
    static constexpr std::chrono::seconds timeout{3};

    // GETs `endpoint` with "q" (the query) and "type=list" appended, through
    // an HTTP client of its own on `executor`, whose connections it keeps.
    // Suggestions with the client's text when the client cannot be made.
    [[nodiscard]] static Result<std::shared_ptr<DuckDuckGoSuggestions>> create(
        boost::asio::any_io_executor executor, std::string endpoint = std::string(default_endpoint),
        SuggestionTestOptions test_options = {});

    // Every failure is Suggestions; no text holds the request's URL.
    [[nodiscard]] base::Task<Result<std::vector<std::string>>> fetch(std::string query) override;

private:
    DuckDuckGoSuggestions(std::string endpoint, std::shared_ptr<http::Client> client);

    const std::string endpoint_;
    const std::shared_ptr<http::Client> client_;
};

}  // namespace tavelin::store
