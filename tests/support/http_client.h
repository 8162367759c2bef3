#pragma once
// A small HTTP client for tests, over libcurl: one handle, so its requests
// reuse one keep-alive connection. Numeric addresses only. One thread at a time.

#include <map>
#include <string>
#include <vector>

namespace tavelin::test {

struct HttpReply {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // libcurl's, when no answer came
};

struct HttpCall {
    std::string method = "GET";
    std::string url;                   // e.g. "http://127.0.0.1:8787/v1/health"
    std::vector<std::string> headers;  // "Name: value"; "Host:" replaces curl's own
    std::string body;
    bool send_body = false;
    std::string request_target;  // sent in place of the URL's path when set
};

enum class HttpVersion {
    http1,
    http2,  // by prior knowledge, as curl --http2-prior-knowledge; a connection per request
};

class HttpClient {
public:
    explicit HttpClient(HttpVersion version = HttpVersion::http1);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpReply send(const HttpCall& call);

    // How many connections the handle has opened so far.
    long connections_opened() const { return opened_; }

private:
    void* curl_;
    HttpVersion version_;
    long opened_ = 0;
};

}  // namespace tavelin::test
