/*
 * Tests the three entry points that answer paused requests by feeding them DevTools events as JSON
 * text and reading back the commands. A Request with working defaults produces the event, and
 * small helpers build the frame context. The decision tests cover waiting, releasing and loading,
 * along with the credentials and first party chosen. The response tests decode the fulfil command
 * and compare status, headers and body, for scripts first and then for documents shown in a
 * wrapper page.
 */
#include "core/ts/pages/ts_pages.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace tavelin::ts_pages {
namespace {

// The defaults describe a script that passes every gate, so a test changes only the fields it is
// about.
struct Request {
    std::string url = "https://site.test/app/a.ts";
    std::string type = "Script";
    std::string frame = "M";
    std::string method = "GET";
    // X-Count is a number on purpose: header values that are not strings must be left out of the
    // Load decision.
    Json headers = Json{{"Referer", "https://site.test/app/index.html"}, {"Accept", "*/*"}, {"X-Count", 3}};
    // Null means the request is paused before its response, and text() then leaves the key out.
    Json status = nullptr;
    bool with_id = true;

    // Builds the event afresh on each call, so fields may be changed between calls on the same
    // Request.
    std::string text() const
    {
        Json e = Json::object();
        if (with_id)
            e["requestId"] = "R1";
        e["request"] = Json{{"url", url}, {"method", method}, {"headers", headers}};
        e["frameId"] = frame;
        e["resourceType"] = type;
        if (!status.is_null())
            e["responseStatusCode"] = status;
        return e.dump();
    }
};

// The id "M" matches the default frame of Request, and the missing parent makes it the main frame.
// An origin of "null" can be passed to stand for an opaque frame.
ffi::FfiTsFrame main_frame(std::string url = "https://site.test/app/index.html",
                           std::string origin = "https://site.test")
{
    return ffi::FfiTsFrame{"M", std::nullopt, std::move(url), std::move(origin)};
}

// A false complete says that the frame tree is still being gathered, which is what allows a script
// to wait.
ffi::FfiTsContext context(std::vector<ffi::FfiTsFrame> frames, std::optional<std::string> user_url = std::nullopt,
                          bool complete = true)
{
    return ffi::FfiTsContext{std::move(frames), std::move(user_url), complete};
}

// The closing braces are part of the text, so a command with any further parameter after requestId
// does not match.
std::string continue_of(const std::string& id)
{
    return R"("method":"Fetch.continueRequest","params":{"requestId":")" + id + "\"}}";
}

// Only the end of the message is compared, which leaves room for whatever comes before the method.
bool is_continue(const ffi::FfiCdpCommand& c)
{
    return c.method == "Fetch.continueRequest" && c.message.ends_with(continue_of("R1"));
}

// Without an id there is no request to answer, so all three functions succeed with an empty
// optional. Text that is not JSON is a different case and must give an error.
TEST(TsPaused, AnEventWithoutRequestIdGetsNothing)
{
    Request r;
    r.with_id = false;
    auto ctx = context({main_frame()});
    EXPECT_EQ(ts_request_paused(r.text(), ctx).value(), std::nullopt);
    // A response that could be served is supplied, showing that the missing id is noticed before
    // the response is looked at.
    EXPECT_EQ(ts_loaded(r.text(), ctx, ffi::FfiTsLoaded{200, {}, {}}).value(), std::nullopt);
    EXPECT_EQ(ts_continue(r.text()).value(), std::nullopt);
    // The same event with its id in place gets an answer, so the empty results above do come from
    // the missing id.
    auto c = ts_continue(Request{}.text());
    ASSERT_TRUE(c && *c);
    EXPECT_TRUE(is_continue(**c)) << (*c)->message;
    EXPECT_TRUE(message_of(ts_request_paused("{", ctx).error()).starts_with("bad DevTools event: "));
    EXPECT_TRUE(message_of(ts_loaded("{", ctx, std::nullopt).error()).starts_with("bad DevTools event: "));
}

// Checks both conditions for waiting: the tree must be incomplete and the main frame unknown.
// Changing either one leads to a decision.
TEST(TsPaused, ScriptsWaitForTheFrameTreeUntilAMainFrameIsKnown)
{
    Request r;
    r.frame = "C";
    // Its parent "P" is not in the context, so no frame in the list counts as the main one.
    ffi::FfiTsFrame child{"C", "P", "https://site.test/app/index.html", "https://site.test"};
    auto waiting = ts_request_paused(r.text(), context({child}, std::nullopt, false));
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_TRUE(std::holds_alternative<ffi::FfiTsPaused::Wait>((*waiting)->value));

    // Once the tree is complete, the script is decided even without a main frame, with its own
    // frame as first party.
    auto decided = ts_request_paused(r.text(), context({child}, std::nullopt, true));
    ASSERT_TRUE(decided && *decided);
    EXPECT_TRUE(std::holds_alternative<ffi::FfiTsPaused::Load>((*decided)->value));

    // The tree is still incomplete here, but the main frame is already known and that is enough.
    auto with_main = ts_request_paused(Request{}.text(), context({main_frame()}, std::nullopt, false));
    EXPECT_TRUE(std::holds_alternative<ffi::FfiTsPaused::Load>((*with_main)->value));

    // A document is decided at once, even with no frames at all; this checks only that it does not
    // wait.
    Request document;
    document.type = "Document";
    auto never = ts_request_paused(document.text(), context({}, std::nullopt, false));
    ASSERT_TRUE(never && *never);
    EXPECT_FALSE(std::holds_alternative<ffi::FfiTsPaused::Wait>((*never)->value));
}

// Each row breaks a gate, and both the decision and the later ts_loaded call must continue the
// request.
TEST(TsPaused, RequestsThatFailAGateAreReleasedNatively)
{
    struct Case {
        const char* name;
        Request request;
        ffi::FfiTsContext ctx;
    };
    // Applies a change to a fresh default Request, which keeps the rows independent of each other.
    auto with = [](auto change) {
        Request r;
        change(r);
        return r;
    };
    auto ctx = context({main_frame()});
    std::vector<Case> cases = {
        {"POST", with([](Request& r) { r.method = "POST"; }), ctx},
        {"response stage", with([](Request& r) { r.status = 200; }), ctx},
        {"tsx", with([](Request& r) { r.url = "https://site.test/app/a.tsx"; }), ctx},
        {"another scheme", with([](Request& r) { r.url = "ftp://site.test/a.ts"; }), ctx},
        {"not a URL", with([](Request& r) { r.url = "a.ts"; }), ctx},
        {"a stylesheet", with([](Request& r) { r.type = "Stylesheet"; }), ctx},
        {"headers null", with([](Request& r) { r.headers = nullptr; }), ctx},
        {"no Referer", with([](Request& r) { r.headers = Json::object(); }), ctx},
        {"Referer of another origin", with([](Request& r) {
             r.headers = Json{{"Referer", "https://x.test/"}};
         }),
         ctx},
        {"unknown frame", with([](Request& r) { r.frame = "Z"; }), ctx},
        {"another origin than its frame", with([](Request& r) {
             r.url = "https://cdn.test/a.ts";
             r.headers = Json{{"Referer", "https://cdn.test/"}};
         }),
         ctx},
        {"an opaque frame", Request{}, context({main_frame("https://site.test/app/index.html", "null")})},
        {"a local document by a link", with([](Request& r) {
             r.type = "Document";
             r.url = "http://127.0.0.1:8000/x.ts";
         }),
         ctx},
        {"a private document in a frame", with([](Request& r) {
             r.type = "Document";
             r.url = "http://10.0.0.5/x.ts";
             r.frame = "C";
         }),
         context({main_frame(), ffi::FfiTsFrame{"C", "M", "about:blank", "null"}}, "http://10.0.0.5/x.ts")},
    };
    for (const auto& c : cases) {
        auto decision = ts_request_paused(c.request.text(), c.ctx);
        ASSERT_TRUE(decision && *decision) << c.name;
        // get_if gives nullptr for another alternative, so a wrong decision fails with the row's
        // name instead of throwing.
        auto* release = std::get_if<ffi::FfiTsPaused::Release>(&(*decision)->value);
        ASSERT_TRUE(release) << c.name;
        EXPECT_TRUE(is_continue(release->command)) << c.name << " " << release->command.message;
        // ts_loaded agrees with the decision and never fulfils it.
        auto loaded = ts_loaded(c.request.text(), c.ctx, ffi::FfiTsLoaded{200, {}, {'l', 'e', 't'}});
        ASSERT_TRUE(loaded && *loaded) << c.name;
        EXPECT_TRUE(is_continue(**loaded)) << c.name;
    }
}

// Compares a whole Load for the plain case, then checks what changes when the frame sits under
// another site.
TEST(TsPaused, ScriptsOfTheirFramesOriginAreLoaded)
{
    auto decision = ts_request_paused(Request{}.text(), context({main_frame()}));
    ASSERT_TRUE(decision && *decision);
    auto* load = std::get_if<ffi::FfiTsPaused::Load>(&(*decision)->value);
    ASSERT_TRUE(load);
    // Whole-value comparison catches a change in any field. The numeric X-Count is missing from
    // the headers, credentials are on because page and script share an origin, and the last value
    // is the size limit of 2 MiB.
    EXPECT_EQ(*load,
              (ffi::FfiTsPaused::Load{"https://site.test/app/a.ts",
                                      "https://site.test/app/index.html",
                                      {header("Referer", "https://site.test/app/index.html"), header("Accept", "*/*")},
                                      true,
                                      "https://site.test/app/index.html",
                                      2'097'152}));

    // A frame of the script's origin under a main frame of another site.
    Request r;
    r.frame = "C";
    auto framed = ts_request_paused(
        r.text(), context({ffi::FfiTsFrame{"M", std::nullopt, "https://top.test/", "https://top.test"},
                           ffi::FfiTsFrame{"C", "M", "https://site.test/app/index.html", "https://site.test"}}));
    auto* cross = std::get_if<ffi::FfiTsPaused::Load>(&(*framed)->value);
    ASSERT_TRUE(cross);
    // The script matches its own frame, so it is loaded, but top.test is the first party and
    // differs from site.test, so credentials stay off.
    EXPECT_FALSE(cross->credentials);
    EXPECT_EQ(cross->first_party_url, "https://top.test/");
    EXPECT_EQ(cross->frame_url, "https://site.test/app/index.html");
}

// Covers how a document's URL, its frame and user_url together settle credentials, first party and
// frame URL.
TEST(TsPaused, DocumentsFollowThePolicyTable)
{
    struct Case {
        const char* name;
        std::string url;
        std::string frame;
        std::optional<std::string> user_url;
        bool credentials;
        std::string first_party;
        std::optional<std::string> frame_url;
    };
    // Both frames belong to top.test while the documents come from elsewhere, so an expected value
    // shows which URL was picked.
    auto top = main_frame("https://top.test/page.html", "https://top.test");
    ffi::FfiTsFrame child{"C", "M", "https://top.test/inner.html", "https://top.test"};
    // The first row's user_url ends in "#top" and still matches, so a fragment makes no
    // difference. With no user_url the same document loads without credentials and with the top
    // page as first party. In frame "C" the result is the same although user_url matches, because
    // only the top frame counts. In each row frame_url is the page the frame shows now, not the
    // document being opened.
    for (const auto& c :
         std::vector<Case>{{"public, typed", "https://pub.test/x.ts", "M", "https://pub.test/x.ts#top", true,
                            "https://pub.test/x.ts", "https://top.test/page.html"},
                           {"public, a link", "https://pub.test/x.ts", "M", std::nullopt, false,
                            "https://top.test/page.html", "https://top.test/page.html"},
                           {"public, in a frame", "https://pub.test/x.ts", "C", "https://pub.test/x.ts", false,
                            "https://top.test/page.html", "https://top.test/inner.html"},
                           {"local, typed", "http://127.0.0.1:8000/x.ts", "M", "http://127.0.0.1:8000/x.ts", true,
                            "http://127.0.0.1:8000/x.ts", "https://top.test/page.html"},
                           {"private, typed", "http://192.168.1.9/x.ts", "M", "http://192.168.1.9/x.ts", true,
                            "http://192.168.1.9/x.ts", "https://top.test/page.html"},
                           {"unknown frame, typed", "https://pub.test/x.ts", "Z", "https://pub.test/x.ts", true,
                            "https://pub.test/x.ts", std::nullopt}}) {
        Request r;
        r.type = "Document";
        r.url = c.url;
        r.frame = c.frame;
        auto ctx = context({top, child}, c.user_url);
        // With the list emptied there is no main frame, so "Z" counts as the top and the document
        // keeps its credentials. If the frames stayed, "Z" would differ from "M" and be treated as
        // a child.
        if (c.frame == "Z")
            ctx.frames.clear();
        auto decision = ts_request_paused(r.text(), ctx);
        ASSERT_TRUE(decision && *decision) << c.name;
        auto* load = std::get_if<ffi::FfiTsPaused::Load>(&(*decision)->value);
        ASSERT_TRUE(load) << c.name;
        EXPECT_EQ(load->credentials, c.credentials) << c.name;
        EXPECT_EQ(load->first_party_url, c.first_party) << c.name;
        EXPECT_EQ(load->frame_url, c.frame_url) << c.name;
    }
}

// Decodes Base64 and removes the bytes that stand for padding, so the result has the length of the
// original body.
std::string decode(const std::string& base64)
{
    // Decoding yields three bytes for four characters, so a buffer as long as the input is large
    // enough.
    std::string out(base64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    EXPECT_GE(n, 0) << "not Base64";
    // EVP_DecodeBlock counts padding as zero bytes. "YQ==" decodes to three bytes, of which two
    // are padding, leaving the single "a".
    std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(std::max(n, 0)) - padding);
    return out;
}

// The command in comparable form: headers keep their order and duplicates, and the body is already
// decoded.
struct Fulfilled {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Also checks the command's shape, so each test that uses it verifies the method and the parameter
// names as well.
Fulfilled fulfilled(const ffi::FfiCdpCommand& c)
{
    EXPECT_EQ(c.method, "Fetch.fulfillRequest");
    auto params = Json::parse(c.message)["params"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : params.items())
        keys.push_back(key);
    // The order of the keys is compared too, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "responseCode", "responseHeaders", "body"}));
    Fulfilled f{params["responseCode"].get<int>(), {}, decode(params["body"].get<std::string>())};
    for (const auto& h : params["responseHeaders"])
        f.headers.emplace_back(h["name"].get<std::string>(), h["value"].get<std::string>());
    return f;
}

std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Goes through the responses one script request can get: a transformed one, several that pass
// through unchanged, and some that cannot be served at all.
TEST(TsPaused, LoadedResponsesAreTransformedOrServedAsTheyCame)
{
    auto ctx = context({main_frame()});
    // Returns the command by value, because the result c that holds it ends with the lambda.
    auto load = [&](ffi::FfiTsLoaded response) {
        auto c = ts_loaded(Request{}.text(), ctx, response);
        EXPECT_TRUE(c && *c);
        return **c;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The mixed case of SET-COOKIE and content-encoding checks that names are compared without
    // regard to case.
    auto ok = fulfilled(load({200,
                              {header("Content-Type", "video/mp2t"), header("SET-COOKIE", "a=b"), header("X-A", "1"),
                               header("Content-Length", "9"), header("content-encoding", "gzip"), header("X-B", "2")},
                              bytes("let n: number = 1;\n")}));
    EXPECT_EQ(ok.status, 200);
    // Kept headers stay in their order and the new Content-Type comes last, since the old one is
    // erased and the new one appended.
    EXPECT_EQ(ok.headers, (Headers{{"X-A", "1"}, {"X-B", "2"}, {"Content-Type", "text/javascript; charset=utf-8"}}));
    // The eight characters of ": number" become eight spaces, so the rest of the line keeps its
    // columns.
    EXPECT_TRUE(ok.body.starts_with("let n         = 1;")) << ok.body;

    // Outside the 2xx range the body and its Content-Type stay, but Content-Length is still
    // dropped.
    auto missing =
        fulfilled(load({404, {header("Content-Type", "text/html"), header("Content-Length", "3")}, bytes("no!")}));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers, (Headers{{"Content-Type", "text/html"}}));
    EXPECT_EQ(missing.body, "no!");

    // The body would pass as TypeScript, so only the Content-Disposition keeps it from being
    // transformed; the leading space and capital letter must not hide it.
    auto download =
        fulfilled(load({200, {header("Content-Disposition", " Attachment; filename=a.ts")}, bytes("let a = 1")}));
    EXPECT_EQ(download.body, "let a = 1");
    EXPECT_EQ(download.headers, (Headers{{"Content-Disposition", " Attachment; filename=a.ts"}}));

    // Three packets of 188 bytes, each starting with the byte 0x47, form an MPEG transport stream,
    // the other common use of the .ts extension. It must arrive byte for byte, zeros included.
    std::string video(188 * 3, '\0');
    video[0] = video[188] = video[376] = 0x47;
    auto segment =
        fulfilled(load({200, {header("Content-Type", "video/mp2t"), header("content-length", "564")}, bytes(video)}));
    EXPECT_EQ(segment.headers, (Headers{{"Content-Type", "video/mp2t"}}));
    EXPECT_EQ(segment.body, video);

    // One long line comment of exactly max_load_bytes: two slashes and max_load_bytes minus two
    // letters.
    std::string at_limit = "//" + std::string(max_load_bytes - 2, 'a');
    auto big = fulfilled(load({200, {}, bytes(at_limit)}));
    EXPECT_EQ(big.headers, (Headers{{"Content-Type", "text/javascript; charset=utf-8"}}));
    // A comment holds nothing to strip, so the source map reference is what proves that the
    // transform ran at the limit.
    EXPECT_NE(big.body.find("sourceMappingURL"), std::string::npos);
    // One byte more and the body passes through untouched, with no Content-Type added.
    auto over = fulfilled(load({200, {}, bytes(at_limit + "a")}));
    EXPECT_TRUE(over.headers.empty());
    EXPECT_EQ(over.body, at_limit + "a");

    // A syntax error does not make the transform fail. It yields a script that throws, naming the
    // file and position, so the page reports the error when it runs.
    auto broken = fulfilled(load({200, {}, bytes("let = ;")}));
    EXPECT_TRUE(broken.body.starts_with("throw new SyntaxError(\"https://site.test/app/a.ts:1:")) << broken.body;

    // The statuses 101 and 600 lie outside the accepted range of 200 to 599, and the empty
    // optional stands for a load that gave no response.
    for (std::optional<ffi::FfiTsLoaded> response :
         {std::optional<ffi::FfiTsLoaded>(ffi::FfiTsLoaded{101, {}, {}}),
          std::optional<ffi::FfiTsLoaded>(ffi::FfiTsLoaded{600, {}, {}}), std::optional<ffi::FfiTsLoaded>()}) {
        auto c = ts_loaded(Request{}.text(), ctx, response);
        ASSERT_TRUE(c && *c);
        EXPECT_TRUE(is_continue(**c));
    }
    // A redirect is passed on as it came.
    auto moved = fulfilled(load({302, {header("Location", "/b.ts")}, {}}));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.body, "");
}

// A document becomes an HTML page around its script, and the security policy header depends on
// where the document comes from.
TEST(TsPaused, TypedDocumentsBecomeTheWrapperPage)
{
    Request r;
    r.type = "Document";
    // The URL carries a user name and password, and user_url repeats them, so the document counts
    // as the user's own.
    r.url = "https://user:pw@pub.test/x.ts";
    auto ctx = context({main_frame()}, "https://user:pw@pub.test/x.ts");
    auto c =
        ts_loaded(r.text(), ctx, ffi::FfiTsLoaded{200, {header("content-type", "text/plain")}, bytes("let a = 1;")});
    ASSERT_TRUE(c && *c);
    auto page = fulfilled(**c);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The lower-case content-type of the response is replaced, not kept beside the new one. The
    // sandbox policy is added because this is a public host.
    EXPECT_EQ(page.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                     {"Content-Security-Policy", "sandbox allow-scripts allow-modals"}}));
    EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
    // The login part of the URL must not end up in the page, where its script could read it.
    EXPECT_EQ(page.body.find("user:pw"), std::string::npos);

    // The same script on localhost falls under a document policy, so the page comes without the
    // sandbox header.
    r.url = "http://localhost:8000/x.ts";
    auto local = ts_loaded(r.text(), context({main_frame()}, r.url), ffi::FfiTsLoaded{200, {}, bytes("let a = 1;")});
    ASSERT_TRUE(local && *local);
    EXPECT_EQ(fulfilled(**local).headers, (Headers{{"Content-Type", "text/html; charset=utf-8"}}));
}

// Follows one file document from the decision through to the page built from the loaded bytes.
TEST(TsPaused, ATypedFileDocumentRunsInTheFileWrapper)
{
    // mkdtemp replaces the six X characters in place, so pattern must be a writable array and
    // afterwards holds the real directory name.
    char pattern[] = "/tmp/tavelin-ts-paused-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    // No file is written at this path; the test passes the source text to ts_loaded itself.
    std::string path = std::string(pattern) + "/hello.ts";
    Request r;
    r.type = "Document";
    r.url = "file://" + path;
    // Documents are not held to the referrer rule, so empty headers must not stop the load.
    r.headers = Json::object();
    // The frame list is empty, so the document counts as the top one, and user_url equals its URL.
    auto decision = ts_request_paused(r.text(), context({}, r.url));
    ASSERT_TRUE(decision && *decision);
    auto* load = std::get_if<ffi::FfiTsPaused::Load>(&(*decision)->value);
    ASSERT_TRUE(load);
    // The URL is parsed and written out again on the way, and must come back unchanged.
    EXPECT_EQ(load->url, r.url);
    EXPECT_TRUE(load->credentials);
    EXPECT_EQ(load->first_party_url, r.url);

    auto c = ts_loaded(r.text(), context({}, r.url), ffi::FfiTsLoaded{200, {}, bytes("console.log(1 as number);")});
    ASSERT_TRUE(c && *c);
    auto page = fulfilled(**c);
    // No Content-Security-Policy is expected, as file documents are covered by a document policy.
    EXPECT_EQ(page.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_NE(page.body.find("\"file://\""), std::string::npos);

    // Opened by a link, the same document loads natively.
    auto by_link = ts_request_paused(r.text(), context({}));
    EXPECT_TRUE(std::holds_alternative<ffi::FfiTsPaused::Release>((*by_link)->value));
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace tavelin::ts_pages
