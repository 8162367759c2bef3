/*
 * Drives loads against a local fixture server and compares both ends: what the completion received
 * and what the server saw. Apart from the sameSite table, the tests go through
 * VXBrowserView::loadResource, so they cover the way from a view to the loader too. Completions
 * write into an Outcome by reference, so it has to outlive its load. Cookies move between page,
 * store and loader in their own time, which is why the cookie test polls for them.
 */
#include "ui/engine/resource_loader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <libpsl.h>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::engine::test {
namespace {

using tavelin::test::FixtureRequest;

// One load's answers; more than one means the completion ran twice.
struct Outcome {
    int calls = 0;
    // Neither a failure's 0 nor an HTTP status, so a completion that never ran stands out.
    int status = -1;
    std::optional<VXResourceHeaders> headers;
    std::optional<QByteArray> body;

    // Gives the first header of that name in any letter case; nullopt also when the load failed
    // and brought no headers.
    [[nodiscard]] std::optional<QString> header(const QString& name) const
    {
        if (headers)
            for (const auto& [key, value] : *headers)
                if (key.compare(name, Qt::CaseInsensitive) == 0)
                    return value;
        return std::nullopt;
    }
};

VXResourceCompletion recordInto(Outcome& outcome)
{
    return [&outcome](int status, std::optional<VXResourceHeaders> headers, std::optional<QByteArray> body) {
        ++outcome.calls;
        outcome.status = status;
        outcome.headers = std::move(headers);
        outcome.body = std::move(body);
    };
}

// A loopback port nothing listens on: bound, then let go.
std::uint16_t refusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the system for a free one; getsockname reads back which it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Answers the first connection with a plain HTTP head at once, before any
// handshake, and closes it.
class PlainAnswer {
public:
    // Listens before the thread starts, so a client can connect as soon as the constructor returns
    // and waits in the queue until accept takes it.
    PlainAnswer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([fd = listener_] {
            const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            // A TLS client reads this text where the server's handshake should be and fails.
            // MSG_NOSIGNAL keeps a client that has already left from ending the process with
            // SIGPIPE.
            constexpr std::string_view head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
    }
    ~PlainAnswer()
    {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept when nobody came
        // Joined before the close, so the descriptor's number cannot be reused while accept still
        // holds it.
        thread_.join();
        ::close(listener_);
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(SameSite, ComparesSchemeAndRegistrableDomain)
{
    const psl_ctx_t* suffixes = psl_builtin();
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    // Ports do not count, so 8000 and 9000 are one site; addresses match only when equal, letter
    // case is ignored, and an empty URL matches no site. Since github.io is itself a suffix,
    // a.github.io and b.github.io are each their own registrable domain.
    const Row rows[] = {
        {"https://a.example.com/x", "https://b.example.com/y", true},
        {"https://example.com/", "http://example.com/", false},
        {"https://a.github.io/", "https://b.github.io/", false},  // a public suffix of its own
        {"http://127.0.0.1:8000/", "http://127.0.0.1:9000/", true},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://10.0.0.1/", "http://10.0.0.2/", false},
        {"https://EXAMPLE.com/", "https://www.example.com/", true},
        {"https://example.com/", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " " + row.b);
        EXPECT_EQ(sameSite(QUrl(row.a), QUrl(row.b), suffixes), row.same);
    }
}

class ResourceLoaderTest : public ServedEngineTest {
protected:
    // The last request for `path`, or an empty one.
    FixtureRequest lastRequest(const std::string& path) const
    {
        // The loop has no early exit and overwrites `found`, so a path requested several times
        // yields its newest request. An empty path in the result tells the caller that none came.
        FixtureRequest found;
        for (const auto& request : server_->requests())
            if (request.path == path)
                found = request;
        return found;
    }

    static std::vector<std::string> headerValues(const FixtureRequest& request, std::string_view name)
    {
        // Keeps the values in the order they are listed, so a header sent twice can be told from
        // one joined value.
        std::vector<std::string> values;
        for (const auto& [key, value] : request.headers)
            if (QString::fromStdString(key).compare(QString::fromUtf8(name.data(), name.size()), Qt::CaseInsensitive) ==
                0)
                values.push_back(value);
        return values;
    }

    // Defaults to a first party on the fixture server, which makes the load same-site, and to a
    // limit of 1048576 bytes, far above the bodies routed in these tests.
    void load(VXBrowserView& view, const QString& target, Outcome& outcome,
              const std::vector<std::vector<QString>>& headers = {}, bool credentials = false,
              std::uint64_t maxBytes = 1 << 20, const QString& firstParty = {})
    {
        view.loadResource(target, std::nullopt, headers, credentials,
                          firstParty.isEmpty() ? url("/page.html") : firstParty, maxBytes, recordInto(outcome));
    }

    static bool waitFor(const Outcome& outcome)
    {
        return waitUntil([&] { return outcome.calls > 0; });
    }
};

TEST_F(ResourceLoaderTest, AnswersEveryResponseOnceAndEveryFailureAsNothing)
{
    ENGINE_TEST_IN_CHILD();
    server_->redirect("/redirect", "/elsewhere");
    // A body of 1000 bytes tries the limit from both sides: 1000 is delivered, 999 fails.
    server_->route("/thousand", {.content_type = "application/octet-stream", .body = std::string(1000, 'k')});
    // Passes any limit under 500 with its first slice, then would wait ten
    // minutes: only an abort at the limit ends it in time.
    server_->route("/endless", {.content_type = "application/octet-stream",
                                .body = std::string(5000, 'e'),
                                .slice_bytes = 500,
                                .slice_interval = std::chrono::minutes(10)});
    server_->route("/missing", {.status = 404, .content_type = "text/plain", .body = "no such thing"});
    server_->route("/private", {.status = 401,
                                .content_type = "text/plain",
                                .body = "who are you",
                                .headers = {{"WWW-Authenticate", "Basic realm=\"fixture\""}}});
    // The transfer is cut short of its 1000 bytes, so the load must end as a failure even if a
    // status had arrived.
    server_->route("/broken", {.content_type = "text/plain", .body = std::string(1000, 'b'), .close_after_bytes = 100});
    const QString refused = QString("http://127.0.0.1:%1/nothing").arg(refusedPort());
    const PlainAnswer plain;

    struct Row {
        const char* name;
        QString url;
        std::uint64_t maxBytes;
        int status;
        std::optional<QByteArray> body;
        std::optional<QString> location = std::nullopt;
    };
    // Status 0 with no body stands for a failure of whatever kind: limit, broken transfer, refused
    // port, failed TLS or wrong scheme. The redirect, 404 and 401 rows are answers and keep status
    // and body.
    const Row rows[] = {
        {"redirect delivered", url("/redirect"), 1 << 20, 302, QByteArray("redirecting to /elsewhere"),
         QString("/elsewhere")},
        {"exactly the limit", url("/thousand"), 1000, 200, QByteArray(1000, 'k')},
        {"one over the limit", url("/thousand"), 999, 0, std::nullopt},
        {"limit passed mid-transfer", url("/endless"), 499, 0, std::nullopt},
        {"not found", url("/missing"), 1 << 20, 404, QByteArray("no such thing")},
        {"authentication asked", url("/private"), 1 << 20, 401, QByteArray("who are you")},
        {"closed mid-body", url("/broken"), 1 << 20, 0, std::nullopt},
        {"refused", refused, 1 << 20, 0, std::nullopt},
        {"TLS answered in plain text", QString("https://127.0.0.1:%1/").arg(plain.port()), 1 << 20, 0, std::nullopt},
        {"not http", "file:///etc/hostname", 1 << 20, 0, std::nullopt},
    };

    RecordingDelegate delegate;
    VXBrowserView& view = openLoadedPage(delegate);
    // Sized once and never grown, as the completions hold references to the elements.
    std::vector<Outcome> outcomes(std::size(rows));
    // The loads all start before the first wait, so they can overlap and each must still reach its
    // own Outcome.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        load(view, rows[i].url, outcomes[i], {}, false, rows[i].maxBytes);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.calls > 0; });
    })) << "a load never completed";
    // A later load's answer gives any second completion time to show up.
    Outcome last;
    load(view, url("/thousand"), last);
    ASSERT_TRUE(waitFor(last));

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const Outcome& outcome = outcomes[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.body, row.body);
        EXPECT_EQ(outcome.headers.has_value(), row.status != 0);
        if (row.location) {
            EXPECT_EQ(outcome.header("Location"), row.location);
        }
    }
    EXPECT_TRUE(lastRequest("/elsewhere").path.empty()) << "the redirect was followed";
    // A silent retry with credentials would be the last request for this path and show its
    // Authorization header.
    EXPECT_EQ(headerValues(lastRequest("/private"), "Authorization").size(), 0u);
}

TEST_F(ResourceLoaderTest, WithoutAPageTheLoadFailsAtOnce)
{
    ENGINE_TEST_IN_CHILD();
    VXBrowserView view(engine(), url("/page.html"));  // never shown: no page
    Outcome outcome;
    view.loadResource(url("/page.html"), std::nullopt, {}, true, url("/page.html"), 100, recordInto(outcome));
    // Checked without waiting: the completion must have run inside loadResource.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.headers);
    EXPECT_FALSE(outcome.body);
    // Closes the view and waits until the engine counts no live one before `view` goes out of
    // scope.
    view.closeBrowserForcing(true);
    EXPECT_TRUE(waitUntil([&] { return engine().liveViewCount() == 0; }));
}

TEST_F(ResourceLoaderTest, HeaderEntriesBecomeTheRequestsHeadersAndReferrer)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/echo", {.content_type = "text/plain", .body = "ok"});
    RecordingDelegate delegate;
    VXBrowserView& view = openLoadedPage(delegate);

    struct Row {
        const char* name;
        std::vector<std::vector<QString>> headers;
        const char* header;
        // Empty when the header must not reach the server at all.
        std::vector<std::string> values;  // as the server saw them
    };
    // The repeated name must arrive as one joined value, not two. The X-Split row looks for
    // X-Injected, the header that would appear if the line break in the value went through.
    const Row rows[] = {
        {"referer in small letters", {{"referer", url("/page.html")}}, "Referer", {server_->url("/page.html")}},
        {"secure referrer to plain http", {{"Referer", "https://example.com/secret"}}, "Referer", {}},
        {"repeated name", {{"X-Multi", "a"}, {"x-multi", "b"}}, "X-Multi", {"a, b"}},
        {"entry of one text", {{"X-Lonely"}}, "X-Lonely", {}},
        {"entry of three texts", {{"X-Three", "a", "b"}}, "X-Three", {}},
        {"a line break in a value", {{"X-Split", "a\r\nX-Injected: yes"}}, "X-Injected", {}},
        {"a name that is no token", {{"X Bad", "a"}}, "X Bad", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome;
        load(view, url("/echo"), outcome, row.headers);
        ASSERT_TRUE(waitFor(outcome));
        // A rejected entry is left out and the load still succeeds.
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(headerValues(lastRequest("/echo"), row.header), row.values);
    }
}

TEST_F(ResourceLoaderTest, CredentialsSendThePagesCookiesAndSaveTheAnswers)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/anonymous",
                   {.content_type = "text/plain", .body = "a", .headers = {{"Set-Cookie", "anon=3; Path=/"}}});
    server_->route("/credentialed",
                   {.content_type = "text/plain", .body = "c", .headers = {{"Set-Cookie", "fresh=2; Path=/"}}});
    server_->route("/plain", {.content_type = "text/plain", .body = "p"});
    RecordingDelegate delegate;
    VXBrowserView& view = openLoadedPage(delegate);
    EXPECT_EQ(evaluate(view, "document.cookie = 'page=1; path=/'; document.cookie = 'lax=1; path=/; SameSite=Lax';"
                             " document.cookie"),
              "\"page=1; lax=1\"");
    // The loader's jar follows the engine's store, which reports on its own time.
    const auto sent = [&](const std::string& path, bool credentials, const QString& firstParty) {
        Outcome outcome;
        load(view, url(path), outcome, {}, credentials, 1 << 20, firstParty);
        waitFor(outcome);
        const std::vector<std::string> values = headerValues(lastRequest(path), "Cookie");
        return values.empty() ? std::string("none") : values.front();
    };
    // Each try is a request of its own, repeated until both cookies have reached the jar.
    ASSERT_TRUE(waitUntil([&] { return sent("/plain", true, url("/page.html")) == "page=1; lax=1"; }));

    EXPECT_EQ(sent("/anonymous", false, url("/page.html")), "none");
    EXPECT_EQ(sent("/plain", true, QString("http://localhost:%1/").arg(server_->port())), "none")
        << "a cookie went to a cross-site load";
    // This request cannot carry fresh=2 yet, which comes with its answer.
    EXPECT_EQ(sent("/credentialed", true, url("/page.html")), "page=1; lax=1");
    // The cookie goes from the answer through the loader into the engine's store, and from there
    // to the page.
    ASSERT_TRUE(waitUntil([&] { return evaluate(view, "document.cookie").find("fresh=2") != std::string::npos; }))
        << "the answer's cookie never reached the page";
    // The anonymous load was made before the credentialed one, so by the time fresh=2 is visible a
    // stored anon=3 should be too.
    EXPECT_EQ(evaluate(view, "document.cookie").find("anon=3"), std::string::npos)
        << "an answer without credentials set a cookie";
}

}  // namespace
}  // namespace tavelin::engine::test
