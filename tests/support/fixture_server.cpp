/*
 * Serves canned HTTP/1.1 responses on a loopback port. An acceptor thread gives each client a
 * worker thread, which reads a request, records it, picks the answer from the routes or the
 * folder, holds it back if the response asks for that, and sends it; with keep-alive it then reads
 * the next request. `mutex_` guards the routes and the recorded requests, Connections::mutex the
 * client sockets, the workers, the batch counts and the stop flag. The destructor sets that flag,
 * wakes the waiting workers and joins the threads before the listener is closed.
 */
#include "tests/support/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <set>
#include <thread>

#include "core/base/http_client.h"
#include "tests/support/interrupted.h"
#include "tests/support/send_all.h"

namespace tavelin::test {

namespace {

constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 4 * 1024 * 1024;
// A client that stops sending mid-request must not hold its thread forever.
constexpr int receive_timeout_seconds = 10;

// Any status a test names gets a phrase, so the status line stays well formed.
std::string_view reason_phrase(int status)
{
    std::string_view phrase = http::reason_phrase(status);
    return phrase.empty() ? "Status" : phrase;
}

std::string_view content_type_for(const std::filesystem::path& file)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
    };
    // The comparison is case-sensitive, so "a.png" gives image/png but "a.PNG" the fallback.
    const std::string extension = file.extension().string();
    for (const auto& [suffix, type] : types)
        if (extension == suffix)
            return type;
    return "application/octet-stream";
}

FixtureResponse plain(int status, std::string body)
{
    FixtureResponse response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // Given both ends, std::equal returns false for different lengths. The casts matter because
    // tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Parses the request line and headers of `head` (without the blank line).
bool parse_head(std::string_view head, FixtureRequest& request)
{
    // With no header lines this is npos: the request line is then the whole head and the loop
    // below does not run.
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // A line with a single space has the same first and last space and is refused. "GET /a
    // HTTP/1.1" has them at 3 and 6, which gives the method "GET" and the two-character target
    // "/a".
    if (first_space == std::string_view::npos || last_space == first_space ||
        !line.substr(last_space + 1).starts_with("HTTP/1."))
        return false;
    request.method = std::string(line.substr(0, first_space));
    request.target = std::string(line.substr(first_space + 1, last_space - first_space - 1));
    if (request.target.empty() || request.target.front() != '/')
        return false;
    // "/a?x=1" gives the path "/a", while the target keeps the query so that a route can match
    // either. The check above means a path always begins with '/', which file_response relies on.
    request.path = request.target.substr(0, request.target.find_first_of("?#"));

    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        if (line.empty())
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

// Reads one request from `fd`; false when the client sent nothing usable.
bool read_request(int fd, FixtureRequest& request)
{
    std::string data;
    std::size_t head_end = std::string::npos;
    char buffer[8192];
    // Searches all the data again after each read, so a blank line split between two reads is
    // still found. The size is checked before a read, so the head can pass the limit by up to one
    // buffer.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > max_head_bytes)
            return false;
        const ssize_t got = retry_interrupted([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
        // Zero means that the client closed; a negative value is an error or the receive timeout
        // set in serve.
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    if (!parse_head(std::string_view(data).substr(0, head_end), request))
        return false;

    std::size_t length = 0;
    for (const auto& [name, value] : request.headers) {
        if (!equals_ignoring_case(name, "Content-Length"))
            continue;
        // The whole value must be digits: "-1", "12x" and an empty value are refused, as is a
        // number too large for the type. With no such header the length stays 0 and the body is
        // empty.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc{} || end != value.data() + value.size() || length > max_body_bytes)
            return false;
    }
    // The last read of the head may already have brought part of the body; it starts after the
    // four bytes of the blank line.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        const ssize_t got = retry_interrupted([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
        if (got <= 0)
            return false;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes past the declared length are dropped, not kept for the next call, so a client must
    // wait for its answer before it sends another request on the same connection.
    request.body.resize(length);
    return true;
}

std::string serialise_head(const FixtureResponse& response, bool keep_alive)
{
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " ";
    text += reason_phrase(response.status);
    text += "\r\nContent-Type: " + response.content_type;
    // The length is that of the full body, even when send_response sends less of it, as for HEAD
    // or close_after_bytes.
    if (!response.omit_content_length)
        text += "\r\nContent-Length: " + std::to_string(response.body.size());
    text += keep_alive ? "\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n"
                       : "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers)
        text += name + ": " + value + "\r\n";
    text += "\r\n";
    return text;
}

}  // namespace

// The threads of a running server and what stops them.
struct FixtureServer::Connections {
    struct Worker {
        std::thread thread;
        // Shared by the list entry and the thread, which sets it once serve has returned.
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex mutex;
    // Signals a released batch as well as the stop, so each wait on it needs a predicate.
    std::condition_variable stopping_changed;
    bool stopping = false;
    // Requests held for `together`, and the batches released so far.
    std::size_t gathered = 0;
    // Only grows while the server runs; a waiting request remembers the value it saw and leaves
    // when it has changed.
    std::uint64_t released = 0;
    std::set<int> open;  // client sockets being served
    std::list<Worker> workers;
    std::thread acceptor;

    // Joins the workers that have finished, so a long test does not pile them up.
    void reap_locked()
    {
        // Joining with the mutex held cannot deadlock: `done` is set after serve has returned,
        // when the worker no longer needs the mutex.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }
};

base::Result<std::unique_ptr<FixtureServer>> FixtureServer::start(std::filesystem::path files)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return base::make_error(base::ErrorCode::io, std::string("cannot open a socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        ::close(listener);
        return base::make_error(base::ErrorCode::io,
                                std::string("cannot listen on 127.0.0.1: ") + std::strerror(error));
    }
    // From here on the server owns the listener, so the failure path below closes it through the
    // destructor, which also copes with an acceptor that never started.
    std::unique_ptr<FixtureServer> server(new FixtureServer(listener, ntohs(address.sin_port), std::move(files)));
    try {
        server->connections_->acceptor = std::thread([raw = server.get()] { raw->accept_loop(); });
    } catch (const std::system_error& error) {
        return base::make_error(base::ErrorCode::io, std::string("cannot start the server thread: ") + error.what());
    }
    return server;
}

FixtureServer::FixtureServer(int listener, std::uint16_t port, std::filesystem::path files)
    : listener_(listener), port_(port), files_(std::move(files)), connections_(std::make_unique<Connections>())
{
}

FixtureServer::~FixtureServer()
{
    Connections& c = *connections_;
    {
        // Sockets in `open` are not closed yet, because serve erases and closes them under this
        // same mutex. Shutting them down wakes workers blocked in recv or send.
        std::lock_guard guard(c.mutex);
        c.stopping = true;
        for (int fd : c.open)
            ::shutdown(fd, SHUT_RDWR);
    }
    c.stopping_changed.notify_all();
    // On Linux, shutting a listening socket down wakes a blocked accept().
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor goes first: once it has ended, no worker can be added to the list taken below.
    if (c.acceptor.joinable())
        c.acceptor.join();
    // Joined without the mutex, since each worker takes it at the end of serve.
    std::list<Connections::Worker> workers;
    {
        std::lock_guard guard(c.mutex);
        workers.swap(c.workers);
    }
    for (auto& worker : workers)
        worker.thread.join();
    ::close(listener_);
}

std::string FixtureServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FixtureServer::url(std::string_view path) const
{
    return base_url() + std::string(path);
}

void FixtureServer::route(std::string path, FixtureResponse response)
{
    std::lock_guard guard(mutex_);
    routes_.insert_or_assign(std::move(path), std::move(response));
}

void FixtureServer::route_authorized(std::string path, std::string authorization, FixtureResponse response)
{
    std::lock_guard guard(mutex_);
    // One authorization is kept per path; a second call for the same path replaces the first.
    authorized_routes_.insert_or_assign(std::move(path), std::pair(std::move(authorization), std::move(response)));
}

void FixtureServer::redirect(std::string path, std::string location, int status)
{
    FixtureResponse response = plain(status, "redirecting to " + location);
    response.headers.emplace_back("Location", std::move(location));
    route(std::move(path), std::move(response));
}

std::vector<FixtureRequest> FixtureServer::requests() const
{
    std::lock_guard guard(mutex_);
    return requests_;
}

void FixtureServer::accept_loop()
{
    Connections& c = *connections_;
    while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken before the flag is read, so a client accepted during shutdown is either closed
        // here or already in `open`, where the destructor finds it.
        std::lock_guard guard(c.mutex);
        if (c.stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0) {
            // These failures can pass: an interrupted call, a client that left early, or a
            // shortage of descriptors. Any other ends the loop.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            return;
        }
        c.reap_locked();
        c.open.insert(fd);
        ++accepted_;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            c.workers.push_back({std::thread([this, fd, done] {
                                     serve(fd);
                                     done->store(true);
                                 }),
                                 done});
        } catch (const std::system_error&) {
            // Without a thread this client is dropped, but the server goes on accepting.
            c.open.erase(fd);
            ::close(fd);
        }
    }
}

void FixtureServer::serve(int fd)
{
    // The limit also covers the wait between requests, so a kept connection that stays silent this
    // long is closed.
    timeval timeout{receive_timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    Connections& c = *connections_;
    bool more = true;
    while (more) {
        FixtureRequest request;
        FixtureResponse response;
        const bool read = read_request(fd, request);
        if (read) {
            {
                std::lock_guard guard(mutex_);
                // Recorded before the answer is sent, so a client that has its response can rely
                // on requests() holding the request.
                requests_.push_back(request);
            }
            response = respond_to(request);
        } else {
            response = plain(400, "bad request");
        }

        bool stopped = false;
        if (response.together > 1) {
            std::unique_lock lock(c.mutex);
            // With `together` at 3, the first two requests remember batch 0 and wait; the third
            // resets the count, makes `released` 1 and wakes them. Its own wait ends at once, as 1
            // differs from 0. The count is shared by all routes that set `together`.
            const std::uint64_t batch = c.released;
            if (++c.gathered >= response.together) {
                c.gathered = 0;
                ++c.released;
                c.stopping_changed.notify_all();
            }
            c.stopping_changed.wait(lock, [&c, batch] { return c.stopping || c.released != batch; });
            stopped = c.stopping;
        }
        if (!stopped && response.delay.count() > 0) {
            std::unique_lock lock(c.mutex);
            // wait_for returns the predicate: true means the server is stopping, false that the
            // delay has run out.
            stopped = c.stopping_changed.wait_for(lock, response.delay, [&c] { return c.stopping; });
        }
        // A failed read in keep-alive mode is the client closing: nothing to answer.
        if (stopped || (!read && keep_alive_))
            break;
        // The send stands first so that it runs even after a failed read, when the 400 still has
        // to go out.
        more = send_response(fd, response, request.method != "HEAD") && read && keep_alive_;
    }

    // Erased and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has been reused.
    std::lock_guard guard(c.mutex);
    c.open.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool FixtureServer::send_response(int fd, const FixtureResponse& response, bool with_body)
{
    // Without a length, or with a body cut short, only the close tells the client that the
    // response is over.
    const bool keep = keep_alive_ && !response.omit_content_length && !response.close_after_bytes;
    std::string_view body = with_body ? std::string_view(response.body) : std::string_view();
    // The head still states the full length: a 100-byte body with close_after_bytes at 10
    // announces 100, sends 10 and closes, which the client sees as a broken transfer.
    if (response.close_after_bytes)
        body = body.substr(0, *response.close_after_bytes);
    if (response.slice_bytes == 0) {
        if (!send_all(fd, serialise_head(response, keep) + std::string(body)))
            return false;
        ++answered_;
        return keep;
    }
    if (!send_all(fd, serialise_head(response, keep)))
        return false;
    Connections& c = *connections_;
    while (!body.empty()) {
        // Ten bytes in slices of four go out as 4, 4 and 2, with a pause between slices but none
        // after the last.
        const std::size_t size = std::min(body.size(), response.slice_bytes);
        if (!send_all(fd, body.substr(0, size)))
            return false;
        body.remove_prefix(size);
        if (body.empty())
            break;
        std::unique_lock lock(c.mutex);
        if (c.stopping_changed.wait_for(lock, response.slice_interval, [&c] { return c.stopping; }))
            return false;
    }
    ++answered_;
    return keep;
}

FixtureResponse FixtureServer::respond_to(const FixtureRequest& request) const
{
    {
        // A missing or different Authorization falls through to the plain routes, so route() on
        // the same path sets what a refused client gets. The header's name ignores case, its value
        // must match exactly.
        std::lock_guard guard(mutex_);
        if (auto it = authorized_routes_.find(request.path); it != authorized_routes_.end())
            for (const auto& [name, value] : request.headers)
                if (equals_ignoring_case(name, "Authorization") && value == it->second.first)
                    return it->second.second;
        // A route with a query answers that target alone, before its path's.
        if (auto it = routes_.find(request.target); it != routes_.end())
            return it->second;
        if (auto it = routes_.find(request.path); it != routes_.end())
            return it->second;
    }
    return file_response(request.path);
}

FixtureResponse FixtureServer::file_response(std::string_view path) const
{
    FixtureResponse not_found = plain(404, "not found");
    if (files_.empty())
        return not_found;
    // The leading slash is dropped because joining an absolute path would replace the folder.
    // "/a/../b.css" becomes "b.css", "/../x" becomes "../x", and "//x" stays absolute; the last
    // two are refused below.
    std::filesystem::path relative = std::filesystem::path(std::string(path.substr(1))).lexically_normal();
    // Only the root gets index.html; a subfolder is not a regular file and ends as 404.
    if (relative.empty() || relative == ".")
        relative = "index.html";
    // A normalised path that still begins with ".." (or is absolute) climbs out of the folder.
    if (relative.is_absolute() || (!relative.empty() && *relative.begin() == ".."))
        return not_found;
    const std::filesystem::path file = files_ / relative;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return not_found;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return plain(500, "cannot read the file");
    FixtureResponse response;
    response.content_type = std::string(content_type_for(file));
    response.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return response;
}

}  // namespace tavelin::test
