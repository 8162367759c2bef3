#pragma once
// URLs as browsers read them: the WHATWG basic URL parser and serialiser,
// without the setters and without validation-error reporting. The parser is a
// pure function of its input and may be called from any thread.
//
// Host names are converted to ASCII with UTS #46 (non-transitional, hyphen
// and DNS-length checks off, bidi and joiner checks on), so a parsed URL can
// be compared byte for byte with what the engine reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace tavelin::base {

// A parsed URL. Every text field holds the serialised (percent-encoded) form,
// so `href()` only concatenates.
struct Url {
    std::string scheme;    // lower-case, without ':'
    std::string username;  // percent-encoded as serialised
    std::string password;
    std::optional<std::string> host;    // serialised host: ASCII domain, dotted IPv4, "[v6]"; may be "" (e.g. file:)
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    std::string path;                   // serialised path ("/a/b", or the opaque path text)
    bool has_opaque_path = false;
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    // Returns true for ftp, file, http, https, ws and wss.
    bool is_special() const;

    // Returns the URL serialised with its fragment, as `URL.href` gives it.
    std::string href() const;
    // Returns `href()` without the user name and password: how an address
    // is shown or handed on, the credentials staying with the browser that
    // signed in with them.
    std::string href_without_credentials() const;

    // Returns the ASCII serialisation of the origin: "scheme://host[:port]"
    // for ftp, http, https, ws and wss, the inner URL's origin for a blob: URL
    // wrapping an http or https URL, and "null" for every other URL.
    std::string origin() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` (UTF-8) as an absolute URL, or relative to `base` when given;
// `base` must itself come from parse_url. Invalid UTF-8 is read as U+FFFD. Leading and trailing C0 controls and spaces
// are ignored, as are tabs and newlines anywhere.
// Failure: ErrorCode::invalid_input with a short message naming the rule
// ("missing scheme", "invalid host", ...); the message never repeats the
// input, which may carry credentials.
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Returns the default port of a special scheme (21, 80, 443, 80, 443), and
// nothing for file and every other scheme. `scheme` is compared as given, so
// pass it lower-case.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Returns true when `scheme` (lower-case) is one of the special schemes.
bool is_special_scheme(std::string_view scheme);

// Returns `bytes` encoded by the application/x-www-form-urlencoded byte
// serializer: ASCII letters, digits and "*-._" stay, a space becomes "+" and
// every other byte "%XX" with upper-case digits.
std::string form_urlencode(std::string_view bytes);
// Returns `input` with every "%" and two hexadecimal digits replaced by that
// byte; other "%" signs are kept. The result may hold any byte, NUL included.
std::string percent_decode(std::string_view input);

}  // namespace tavelin::base
