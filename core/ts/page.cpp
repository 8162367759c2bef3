/*
 * Decides which URLs and response bodies count as TypeScript and which origin a document should
 * have, and builds the HTML page that shows the source and runs the transformed code.
 * document_wrapper takes its expected origin from document_policy and writes it into the page,
 * whose inline script compares it with the real origin before adding the code as a module. The
 * functions keep no state between calls.
 */
#include "core/ts/ts.h"

#include "core/base/text.h"
#include "core/base/url.h"

namespace tavelin::ts {
namespace {

std::string_view before_query_or_fragment(std::string_view url)
{
    return url.substr(0, url.find_first_of("?#"));
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_local_host(const std::string& host)
{
    // The dot in ".localhost" keeps out a host such as "mylocalhost".
    if (host == "[::1]" || host == "localhost" || ends_with(host, ".localhost"))
        return true;
    // The parser gives an IPv4 host as four dotted decimals and a domain never
    // ends in a number, so a host starting "127." with a digit last is one.
    return host.rfind("127.", 0) == 0 && !host.empty() && host.back() >= '0' && host.back() <= '9';
}

constexpr std::size_t transport_packet = 188;

bool is_transport_stream(std::string_view body)
{
    if (body.size() < transport_packet)
        return false;
    // Each packet start must hold the marker byte, that of a partial last packet included: 376
    // bytes are checked at offsets 0 and 188.
    for (std::size_t i = 0; i < body.size(); i += transport_packet) {
        if (static_cast<unsigned char>(body[i]) != 0x47)
            return false;
    }
    return true;
}

}  // namespace

bool is_typescript_url(std::string_view url)
{
    const std::string path = base::ascii_lowercase(before_query_or_fragment(url));
    return ends_with(path, ".ts") || ends_with(path, ".mts");
}

bool looks_like_typescript_text(std::string_view body)
{
    for (char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 9 to 13 (tab and line breaks) and 27 (escape) pass; the other values below 32
        // refuse the body.
        if (byte < 9 || (byte >= 14 && byte <= 26) || (byte >= 28 && byte <= 31))
            return false;
    }
    return !is_transport_stream(body) && base::is_valid_utf8(body);
}

DocumentPolicy document_policy(std::string_view url)
{
    auto parsed = base::parse_url(url);
    if (!parsed)
        return {};
    if (parsed->scheme == "file")
        return {.kind = DocumentPolicy::Kind::file, .origin = ""};
    if ((parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && is_local_host(*parsed->host))
        return {.kind = DocumentPolicy::Kind::local_origin, .origin = parsed->origin()};
    // Other schemes and hosts end here with the default policy, the same answer as for a URL that
    // does not parse.
    return {};
}

std::string document_wrapper(std::string_view url, std::string_view source, std::string_view code)
{
    const std::string_view address = before_query_or_fragment(url);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole address is the name;
    // a trailing slash leaves the name empty.
    const std::string_view name = address.substr(address.rfind('/') + 1);
    const DocumentPolicy policy = document_policy(url);
    // Qt WebEngine gives a file: document the origin "file://", not "null".
    const std::string_view expected = policy.kind == DocumentPolicy::Kind::local_origin
                                          ? std::string_view(policy.origin)
                                      : policy.kind == DocumentPolicy::Kind::file ? "file://"
                                                                                  : "null";
    std::string page;
    page.reserve(source.size() + code.size() + 1200);
    page += "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
    page += escape_html(name);
    page += "</title>\n"
            "<style>body { margin: 0; } pre { margin: 0; padding: 1rem; font: 12px/1.5 ui-monospace, monospace; "
            "white-space: pre-wrap; overflow-wrap: anywhere; }</style>\n"
            "</head>\n<body>\n<pre>";
    page += escape_html(source);
    page += "</pre>\n<script type=\"application/json\" id=\"tavelin-ts-code\">";
    page += script_safe_js_string(code);
    page += "</script>\n<script>\n(() => {\n  const expected = ";
    page += script_safe_js_string(expected);
    page += ";\n"
            "  if (self.origin !== expected) {\n"
            "    console.error(`tavelin: not running TypeScript: the document's origin is ${self.origin}, expected "
            "${expected}`);\n"
            "    return;\n"
            "  }\n"
            "  const code = JSON.parse(document.getElementById('tavelin-ts-code').textContent);\n"
            "  const script = document.createElement('script');\n"
            "  script.type = 'module';\n"
            "  script.textContent = code;\n"
            "  document.body.append(script);\n"
            "})();\n</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace tavelin::ts
