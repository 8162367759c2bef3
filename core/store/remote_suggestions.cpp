/*
 * Completes typed search words through a web service. remote_suggestions reads the store and
 * settles, before any task runs, whether there is something to ask; ask awaits the provider and
 * turns the phrases into rows. The DuckDuckGo provider's fetch builds the URL, sends it through
 * the client it keeps and passes the body to the reply reader. Failures travel as Result values,
 * and those of the provider become Suggestions errors.
 */
#include "core/store/remote_suggestions.h"

#include "core/base/text.h"
#include "core/base/url.h"
#include "core/store/settings.h"
#include "core/store/store.h"

namespace tavelin::store {

DuckDuckGoSuggestions::DuckDuckGoSuggestions(std::string endpoint, std::shared_ptr<http::Client> client)
    : endpoint_(std::move(endpoint)), client_(std::move(client))
{
}

Result<std::shared_ptr<DuckDuckGoSuggestions>> DuckDuckGoSuggestions::create(boost::asio::any_io_executor executor,
                                                                             std::string endpoint,
                                                                             SuggestionTestOptions test_options)
{
    http::ClientOptions options;
    options.timeout = timeout;
    options.ca_file = std::move(test_options.ca_file);
    auto client = http::Client::create(std::move(executor), std::move(options));
    if (!client)
        return tl::unexpected(Error::suggestions(client.error().message));
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<DuckDuckGoSuggestions>(new DuckDuckGoSuggestions(std::move(endpoint), std::move(*client)));
}

base::Task<Result<std::vector<std::string>>> DuckDuckGoSuggestions::fetch(std::string query)
{
    // The endpoint is parsed on each fetch and not in create, so a malformed one still yields a
    // provider and fails here.
    auto url = base::parse_url(endpoint_);
    if (!url)
        co_return tl::unexpected(Error::suggestions(url.error().message));
    // A query already in the endpoint is kept in front: "v=1" and the words "a b" give
    // "v=1&q=a+b&type=list".
    std::string pairs = url->query && !url->query->empty() ? *url->query + "&" : std::string();
    pairs += "q=";
    pairs += base::form_urlencode(query);
    pairs += "&type=list";
    url->query = std::move(pairs);
    url->fragment.reset();
    http::GetRequest request{.url = url->href()};
    auto response = co_await client_->request(std::move(request));
    if (!response)
        co_return tl::unexpected(Error::suggestions(std::move(response).error().message));
    auto phrases = read_suggestion_reply(response->body);
    if (!phrases)
        co_return tl::unexpected(Error::suggestions("unexpected response: " + phrases.error().message));
    co_return std::move(*phrases);
}

namespace {

// What one remote request asks: the words sent, and the engine that makes
// their result pages.
struct RemoteRequest {
    std::string query;
    std::string prefix;
};

// `provider` is held by reference and must outlive the task; the request is a copy of its own, so
// the store is not needed here.
base::Task<Result<std::vector<Suggestion>>> ask(RemoteSuggestions& provider,
                                                Result<std::optional<RemoteRequest>> request, std::uint32_t limit)
{
    if (!request)
        co_return tl::unexpected(std::move(request).error());
    if (!*request)
        co_return std::vector<Suggestion>{};
    auto phrases = co_await provider.fetch((*request)->query);
    if (!phrases)
        co_return tl::unexpected(std::move(phrases).error());
    std::vector<Suggestion> out;
    for (std::string& phrase : *phrases) {
        // Checked before adding, so skipped phrases do not count towards the limit.
        if (out.size() >= limit)
            break;
        // The comparison is exact: for "rust" the phrase "rust" is dropped, while "Rust" stays.
        if (base::trim_white_space(phrase).empty() || phrase == (*request)->query)
            continue;
        // Built before the phrase is moved into the row below.
        std::string url = settings::search_url_with((*request)->prefix, phrase);
        out.push_back({SuggestionKind::RemoteSearch, std::move(phrase), std::move(url)});
    }
    co_return out;
}

}  // namespace

base::Task<Result<std::vector<Suggestion>>> remote_suggestions(Store& store, RemoteSuggestions& provider,
                                                               std::string input, std::uint32_t limit)
{
    // Not a coroutine: the settings are read here, on the caller's thread,
    // so that a wait for the lock never holds up the thread that drives
    // every caller's request. The task only asks and sorts.
    auto request = [&]() -> Result<std::optional<RemoteRequest>> {
        // A failed read leaves only this lambda: it becomes the request's error, which ask returns
        // through the task.
        if (!TRY(store.remote_suggestions_enabled()))
            return std::nullopt;
        std::optional<Input> classified = classify_input(input);
        if (!classified || classified->kind != Input::Kind::Search)
            return std::nullopt;
        std::string prefix = TRY(store.search_engine());
        return RemoteRequest{std::move(classified->text), std::move(prefix)};
    }();
    return ask(provider, std::move(request), limit);
}

}  // namespace tavelin::store
