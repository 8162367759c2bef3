// Filter-list downloads from the lists' publishers.

#include "core/adblock/updater.h"
#include "core/base/text.h"
#include "core/base/url.h"

namespace tavelin::adblock {

namespace {

// The size is written out as text, so it has to be edited by hand whenever max_body changes.
constexpr std::string_view body_too_large = "filter body exceeds 20 MB";

// Gives "404 Not Found" for a code with a known phrase and just the number for one without, so no
// trailing space is left.
std::string status_text(int status)
{
    std::string text = std::to_string(status);
    std::string_view phrase = http::reason_phrase(status);
    if (!phrase.empty()) {
        text += ' ';
        text += phrase;
    }
    return text;
}

// A validator is kept only when it is visible ASCII and tabs.
std::optional<std::string> validator(const http::Response& response, std::string_view name)
{
    std::optional<std::string_view> value = response.header(name);
    if (!value)
        return std::nullopt;
    // The value goes back to the server in a later request header, so a line break or other
    // control byte must not survive. Where char is signed, bytes above 0x7F are negative and fail
    // the first comparison; where it is unsigned, they fail the second.
    for (char c : *value)
        if (c != '\t' && (c < ' ' || c > '~'))
            return std::nullopt;
    return std::string(*value);
}

}  // namespace

std::vector<ListSource> default_sources()
{
    // The last entry is a script rather than a plain file: its query asks for Adblock Plus syntax,
    // without an introduction and as plain text.
    return {
        {"easylist", "https://easylist.to/easylist/easylist.txt"},
        {"easyprivacy", "https://easylist.to/easylist/easyprivacy.txt"},
        {"ublock-filters", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/filters.txt"},
        {"ublock-badware", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/badware.txt"},
        {"ublock-privacy", "https://raw.githubusercontent.com/uBlockOrigin/uAssets/master/filters/privacy.txt"},
        {"ostrevan",
         "https://pgl.yoyo.org/adservers/serverlist.php?hostformat=adblockplus&showintro=0&mimetype=plaintext"},
    };
}

base::Result<std::shared_ptr<HttpFetcher>> HttpFetcher::create(boost::asio::any_io_executor executor,
                                                               std::filesystem::path ca_file)
{
    http::ClientOptions options;
    options.user_agent = "tavelin-filter-updater";
    options.timeout = std::chrono::seconds(30);
    options.https_only = true;
    options.max_redirects = 10;
    options.ca_file = std::move(ca_file);
    auto client = TRY(http::Client::create(std::move(executor), std::move(options)));
    return std::shared_ptr<HttpFetcher>(new HttpFetcher(std::move(client)));
}

// A coroutine keeps its reference parameters as references, so the caller must keep source and
// validators alive until the awaitable has finished. Failures come back as message text in the
// result.
boost::asio::awaitable<FetchResult> HttpFetcher::fetch(const ListSource& source, const Validators& validators)
{
    auto url = base::parse_url(source.url);
    if (!url)
        co_return tl::unexpected(url.error().message);
    if (url->scheme != "https" || !url->username.empty() || !url->password.empty())
        co_return tl::unexpected(std::string("filter URLs must use HTTPS without credentials"));
    http::GetRequest request{.url = url->href(), .headers = {}, .max_body = max_body};
    // Both conditions are sent when both are known. With neither, the request is unconditional and
    // the server sends the whole list.
    if (validators.etag)
        request.headers.push_back({"If-None-Match", *validators.etag});
    if (validators.last_modified)
        request.headers.push_back({"If-Modified-Since", *validators.last_modified});
    base::Result<http::Response> response = co_await client_->get(std::move(request));
    if (!response) {
        if (response.error().code == base::ErrorCode::invalid_input)
            co_return tl::unexpected(std::string(body_too_large));
        co_return tl::unexpected(response.error().message);
    }
    int status = response->status;
    if (status >= 400 && status <= 599)
        co_return tl::unexpected("HTTP error " + status_text(status));
    // A 304 carries no list, so the outcome keeps its defaults and the caller goes on with the
    // copy it has. Only the 200 path below sets modified and fills in new validators.
    if (status == 304)
        co_return FetchOutcome{};
    // Other successes are refused too: a 204 has no list in it and a 206 only a part of one.
    if (status != 200)
        co_return tl::unexpected("unexpected HTTP status " + status_text(status));
    if (!base::is_valid_utf8(response->body))
        co_return tl::unexpected(std::string("the filter body is not valid UTF-8"));
    FetchOutcome outcome;
    outcome.modified = true;
    outcome.body = std::move(response->body);
    // Only the body has been moved out of the response, so its headers can still be read here. A
    // validator the server left out, or one with unusual bytes, becomes nullopt and adds no
    // condition to the next request.
    outcome.validators = Validators{validator(*response, "ETag"), validator(*response, "Last-Modified")};
    co_return outcome;
}

}  // namespace tavelin::adblock
