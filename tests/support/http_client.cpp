/*
 * Performs one HTTP exchange at a time on a single libcurl easy handle and returns status,
 * headers, body and error text together. The handle keeps its options between transfers, so each
 * send sets or clears what an earlier call may have left. During the transfer libcurl passes the
 * incoming bytes to two callbacks, which fill the reply on the caller's stack.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace tavelin::test {

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    // libcurl takes any other count as a failed write and aborts the transfer.
    return size * count;
}

std::size_t append_header(char* data, std::size_t size, std::size_t count, void* out)
{
    std::string line(data, size * count);
    auto colon = line.find(':');
    // The status line and the closing blank line also arrive here and are skipped for lack of a
    // colon.
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // " text/html\r\n" ends up as "text/html". For a blank value the search gives npos, and
        // npos + 1 is 0, so everything is erased.
        value.erase(value.find_last_not_of("\r\n \t") + 1);
        // A repeated header keeps its last value only.
        static_cast<HttpReply*>(out)->headers[name] = value;
    }
    return size * count;
}

}  // namespace

HttpClient::HttpClient(HttpVersion version) : curl_(curl_easy_init()), version_(version) {}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpReply HttpClient::send(const HttpCall& call)
{
    auto* curl = static_cast<CURL*>(curl_);
    HttpReply reply;
    curl_slist* headers = nullptr;
    for (const auto& header : call.headers)
        headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     version_ == HttpVersion::http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    // Debian 12's libcurl (7.88.1) fails a second request on a reused
    // prior-knowledge HTTP/2 connection with "Error in the HTTP2 framing
    // layer", whatever the server: each HTTP/2 request gets its own.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, version_ == HttpVersion::http2 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, version_ == HttpVersion::http2 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, call.method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method == "HEAD" ? nullptr : call.method.c_str());
    if (call.send_body) {
        // libcurl does not copy the body, so `call` must outlive the transfer; the explicit size
        // lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    } else if (call.method != "HEAD") {
        // Undoes the POST mode a previous call with a body left on the handle.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, call.request_target.empty() ? nullptr : call.request_target.c_str());
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK)
        reply.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    // The count covers the last transfer alone and is 0 when a connection was reused, hence the
    // sum.
    opened_ += opened;
    curl_slist_free_all(headers);
    // The handle still points at the freed list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    return reply;
}

}  // namespace tavelin::test
