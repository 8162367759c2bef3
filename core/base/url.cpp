/*
 * Parses URLs, absolute or relative to a base, into their parts and writes them back as text,
 * following the state machine of the WHATWG URL Standard. parse_url trims and cleans the input,
 * then hands it to a one-use Parser, whose run() feeds one byte at a time to step() until the end
 * has been consumed. States pass work on by changing the state and moving the shared position,
 * often backing up so that the next state sees the same byte. Parts are percent-encoded as they
 * are stored, so href() only has to join them. Form encoding shares the same table of encode sets.
 */
#include "core/base/url.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/base/text.h"
#include "core/base/url_host.h"

namespace tavelin::base {
namespace {

// The percent-encode sets as bits of one table, so testing a byte against any
// of them is one look-up.
enum EncodeSet : std::uint8_t {
    // Each value is a separate bit, so one byte of the table can record membership in all seven
    // sets.
    c0_control_set = 1,
    fragment_set = 2,
    query_set = 4,
    special_query_set = 8,
    path_set = 16,
    userinfo_set = 32,
    // Every byte but ASCII letters, digits and "*-._"; the space is turned
    // into "+" before this set is applied.
    form_urlencoded_set = 64,
};

// Built at compile time. '%' is in none of the sets but the form one, so an escape already present
// in a URL, such as "%41", passes through unchanged instead of becoming "%2541".
constexpr std::array<std::uint8_t, 256> encode_table = [] {
    std::array<std::uint8_t, 256> table{};
    const auto add = [&table](std::string_view chars, std::uint8_t sets) {
        // Goes through unsigned char because a plain char may be signed and would give a negative
        // index.
        for (char c : chars)
            table[static_cast<unsigned char>(c)] |= sets;
    };
    // Leaves out form_urlencoded_set, which the last loop adds by its own rule.
    constexpr std::uint8_t all = c0_control_set | fragment_set | query_set | special_query_set | path_set |
                                 userinfo_set;
    for (int b = 0; b < 256; ++b) {
        // Covers the control characters, DEL (0x7F) and every non-ASCII byte; '~' (0x7E) is the
        // last byte left alone here.
        if (b < 0x20 || b > 0x7E)
            table[b] = all;
    }
    add(" \"<>", fragment_set | query_set | special_query_set | path_set | userinfo_set);
    // The backquote is encoded in a fragment but not in a query, so the sets are not simply
    // nested.
    add("`", fragment_set | path_set | userinfo_set);
    add("#", query_set | special_query_set | path_set | userinfo_set);
    // Only the query of a special scheme encodes the apostrophe; elsewhere it is kept.
    add("'", special_query_set);
    add("?{}", path_set | userinfo_set);
    add("/:;=@[\\]^|", userinfo_set);
    for (int b = 0; b < 256; ++b) {
        // This set is defined by what it keeps, so '%', '+' and '~' are encoded as well.
        const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                          b == '-' || b == '.' || b == '_';
        if (!kept)
            table[b] |= form_urlencoded_set;
    }
    return table;
}();

bool needs_encoding(char c, EncodeSet set)
{
    return encode_table[static_cast<unsigned char>(c)] & set;
}

// Appends `text` with the bytes of `set` percent-encoded, copying the runs
// between them whole.
void append_encoded(std::string& out, std::string_view text, EncodeSet set)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size()) {
        // `i` marks the start of the run still to be copied and `j` the first byte that needs an
        // escape, or the end.
        std::size_t j = i;
        while (j < text.size() && !needs_encoding(text[j], set))
            ++j;
        out.append(text.data() + i, j - i);
        if (j == text.size())
            break;
        const auto byte = static_cast<unsigned char>(text[j]);
        // The high half of the byte comes first: a space, 0x20, gives "%20".
        const char escape[3] = {'%', hex[byte >> 4], hex[byte & 0xF]};
        out.append(escape, 3);
        i = j + 1;
    }
}

// Bytes that end a run a state takes in one go.
using StopSet = std::array<bool, 256>;

constexpr StopSet stops(std::string_view chars)
{
    StopSet set{};
    for (char c : chars)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

// The special_ variants add the backslash, which special schemes treat as a slash. For other
// schemes it is an ordinary byte and must not end a run.
constexpr StopSet authority_stops = stops("@/?#");
constexpr StopSet special_authority_stops = stops("@/?#\\");
// Brackets stop a host run because the host state has to see them to know whether a ':' starts a
// port.
constexpr StopSet host_stops = stops(":/?#[]");
constexpr StopSet special_host_stops = stops(":/?#[]\\");
constexpr StopSet path_stops = stops("/?#");
constexpr StopSet special_path_stops = stops("/?#\\");
constexpr StopSet opaque_path_stops = stops("?#");
constexpr StopSet query_stops = stops("#");
// Stops nowhere, so a run reaches the end of the input; a fragment may itself contain '#'.
constexpr StopSet no_stops = stops("");

// Takes an int so that end_of_input (-1) can be tested like a byte and is simply not a letter.
bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}
char to_lower(int c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Accepts "C:" and the older spelling "C|"; end_segment turns the latter into "C:".
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The pair must end the text or be followed by a delimiter: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s)
{
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Only `a` is lowered, so `b` must be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    }
    return true;
}

// The escaped spelling counts too: '%' is not encoded in a path, so "%2e" or "%2E" arrives here as
// it was written.
bool is_single_dot_segment(std::string_view s)
{
    return s == "." || ascii_iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The first segment of a serialised, non-opaque path ("/C:/x" gives "C:").
std::string_view first_segment(std::string_view path)
{
    // Needed because substr(1) would throw on an empty view.
    if (path.empty())
        return {};
    // The search starts after the leading slash: in "/C:/x" it finds index 3, which leaves two
    // characters, "C:".
    const std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Where step() stands between bytes. Parsing starts in scheme_start; a state may hand its current
// byte to the next one by moving the position back.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Bytes are passed as 0 to 255, so -1 cannot be mistaken for one, not even for a NUL byte.
constexpr int end_of_input = -1;

// The basic URL parser's state machine over UTF-8 bytes. Every byte of a
// multi-byte sequence falls into the "anything else" branch of every state
// and every encode set holds all non-ASCII bytes, so working on bytes gives
// the same result as working on code points.
class Parser {
public:
    // Keeps a view of the input and a pointer to the base, so both must outlive run(). `base` may
    // be null.
    Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

    // Moves the result out at the end, so a Parser serves for one call only.
    Result<Url> run()
    {
        const auto n = static_cast<std::ptrdiff_t>(input_.size());
        // The increment follows each step, so a state that does --p_ has the next state see the
        // same byte, and one that sets p_ to -1 restarts at the first byte.
        for (p_ = 0;; ++p_) {
            const int c = p_ < n ? static_cast<unsigned char>(input_[p_]) : end_of_input;
            if (const std::string_view failed = step(c); !failed.empty())
                return make_error(ErrorCode::invalid_input, std::string(failed));
            if (p_ >= n)
                break;
        }
        return std::move(url_);
    }

private:
    // The text after the current byte.
    std::string_view remaining() const
    {
        const auto next = static_cast<std::size_t>(p_ + 1);
        // At the end of input `next` is one past the size, where substr would throw.
        return next <= input_.size() ? input_.substr(next) : std::string_view{};
    }

    // The text from the current byte on.
    std::string_view rest() const
    {
        const auto here = static_cast<std::size_t>(p_);
        return here <= input_.size() ? input_.substr(here) : std::string_view{};
    }

    // The current byte and those after it up to the first of `stops` (or the
    // end), which a state takes in one go; the pointer moves to the last of
    // them.
    std::string_view take_run(const StopSet& stops)
    {
        const auto start = static_cast<std::size_t>(p_);
        // The first byte is taken without looking at `stops`. The caller has already decided that
        // it belongs to the run, and it may be a stop byte: in "[::1]" each ':' is in the host
        // stops, and refusing it would leave the parser on the same byte for ever.
        std::size_t end = start + 1;
        while (end < input_.size() && !stops[static_cast<unsigned char>(input_[end])])
            ++end;
        // Left on the last byte taken because run() adds one after the step.
        p_ = static_cast<std::ptrdiff_t>(end) - 1;
        return input_.substr(start, end - start);
    }

    // The scheme is set only through here so that the two flags always agree with it.
    void set_scheme(std::string scheme)
    {
        url_.scheme = std::move(scheme);
        special_ = is_special_scheme(url_.scheme);
        file_ = url_.scheme == "file";
    }

    // Drops the last segment with its slash: "/a/b" becomes "/a", and "/a" becomes empty.
    void shorten_path()
    {
        std::string& path = url_.path;
        // A file path that consists of a drive letter alone, "/C:", is kept, so ".." cannot climb
        // above the drive.
        if (file_ && path.find('/', 1) == std::string::npos && is_normalized_windows_drive_letter(first_segment(path)))
            return;
        if (const std::size_t slash = path.rfind('/'); slash != std::string::npos)
            path.resize(slash);
    }

    // With an empty segment this only adds a slash, which is how a trailing slash is written.
    void append_segment(std::string_view segment)
    {
        url_.path += '/';
        url_.path += segment;
    }

    // Segments are written straight into the path; the one being read
    // starts at `segment_start_` and is judged when it ends.
    void begin_segment()
    {
        url_.path += '/';
        // Points just after the slash, so segment_start_ - 1 is the length of the path without
        // this segment.
        segment_start_ = url_.path.size();
    }

    // Applies the rules for dots and drive letters to the finished segment. `followed_by_slash`
    // matters for dot segments: at the end of a path they must leave a trailing slash, so
    // "/a/b/.." becomes "/a/", while in "/a/b/../c" the next segment brings its own slash and the
    // result is "/a/c".
    void end_segment(bool followed_by_slash)
    {
        // False when no byte has come since the last separator, which means an empty segment.
        const bool reading = segment_start_ != no_segment;
        const std::string_view segment = reading ? std::string_view(url_.path).substr(segment_start_)
                                                 : std::string_view{};
        if (is_double_dot_segment(segment)) {
            // Removes the ".." itself first; shorten_path then takes off the segment before it.
            url_.path.resize(segment_start_ - 1);
            shorten_path();
            if (!followed_by_slash)
                append_segment({});
        } else if (is_single_dot_segment(segment)) {
            url_.path.resize(segment_start_ - 1);
            if (!followed_by_slash)
                append_segment({});
        } else if (!reading) {
            // Empty segments are kept: "/a//b" stays as it is, and a special URL with no path gets
            // "/".
            append_segment({});
        } else if (file_ && segment_start_ == 1 && is_windows_drive_letter(segment)) {
            // The path begins "/C|" or "/C:", so index 2 is the separator to normalise. Only the
            // first segment can be a drive.
            url_.path[2] = ':';
        }
        segment_start_ = no_segment;
    }

    // The text the current state has read so far, from `slice_start_` on.
    std::string_view slice() const { return input_.substr(slice_start_, static_cast<std::size_t>(p_) - slice_start_); }

    // Enters the query or the fragment when `c` starts one; returns whether it did.
    bool enter_query_or_fragment(int c)
    {
        if (c == '?') {
            // Creates an empty but present value, which href() writes as a bare '?'. It also
            // replaces a query copied from the base, whereas a '#' leaves that one in place.
            url_.query.emplace();
            state_ = State::query;
            return true;
        }
        if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
            return true;
        }
        return false;
    }

    void copy_authority(const Url& from)
    {
        url_.username = from.username;
        url_.password = from.password;
        url_.host = from.host;
        url_.port = from.port;
    }

    // Parses the text read so far as the host; returns an empty text or the failure.
    std::string_view take_host()
    {
        // The flag is true for schemes that are not special. The slice must be read before
        // slice_start_ is reset on the next line.
        auto host = url_detail::parse_host(slice(), !special_);
        slice_start_ = no_slice;
        if (!host) {
            // Stored in a member because the returned view must stay valid after the local `host`
            // is gone.
            host_message_ = std::move(host.error().message);
            return host_message_;
        }
        // For file URLs "localhost" means the same as no host, so both give an empty one.
        if (file_ && *host == "localhost")
            host->clear();
        url_.host = std::move(*host);
        return {};
    }

    // Returns an empty text to go on, or the message of the failure.
    std::string_view step(int c)
    {
        switch (state_) {
        case State::scheme_start:
            if (is_ascii_alpha(c)) {
                buffer_ += to_lower(c);
                state_ = State::scheme;
            } else {
                // A scheme must start with a letter; other input is read again as a relative
                // reference.
                state_ = State::no_scheme;
                --p_;
            }
            return {};

        case State::scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer_ += to_lower(c);
            } else if (c == ':') {
                set_scheme(std::move(buffer_));
                // A moved-from string has no guaranteed content, and the port state later expects
                // the buffer to be empty.
                buffer_.clear();
                // Tested before special_, since file is special as well but has its own states.
                if (file_) {
                    state_ = State::file;
                } else if (special_ && base_ && base_->scheme == url_.scheme) {
                    state_ = State::special_relative_or_authority;
                } else if (special_) {
                    state_ = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    state_ = State::path_or_authority;
                    // Skips the slash after the colon, so path_or_authority looks at the byte
                    // behind it.
                    ++p_;
                } else {
                    // No slash after the colon, as in "mailto:x": the rest is one opaque text
                    // without segments.
                    url_.has_opaque_path = true;
                    state_ = State::opaque_path;
                }
            } else {
                // Not a scheme after all: start over as a relative reference.
                buffer_.clear();
                state_ = State::no_scheme;
                // run() adds one, so reading resumes at the first byte. "a/b" comes this way: 'a'
                // looks like a scheme until the slash.
                p_ = -1;
            }
            return {};

        case State::no_scheme:
            // A base with an opaque path has no segments to resolve against, so only a fragment
            // can be applied to it: "#x" against "mailto:a" gives "mailto:a#x".
            if (!base_ || (base_->has_opaque_path && c != '#'))
                return "missing scheme";
            if (base_->has_opaque_path) {
                set_scheme(base_->scheme);
                url_.path = base_->path;
                url_.has_opaque_path = true;
                url_.query = base_->query;
                url_.fragment.emplace();
                state_ = State::fragment;
            } else {
                state_ = base_->scheme == "file" ? State::file : State::relative;
                --p_;
            }
            return {};

        case State::special_relative_or_authority:
            // With two slashes the reference carries its own authority; with fewer, as in
            // "http:/x", it is resolved against the base.
            if (c == '/' && remaining().starts_with('/')) {
                state_ = State::special_authority_ignore_slashes;
                ++p_;
            } else {
                state_ = State::relative;
                --p_;
            }
            return {};

        case State::path_or_authority:
            if (c == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --p_;
            }
            return {};

        case State::relative:
            // The base is not null here: no_scheme and special_relative_or_authority are entered
            // this way only after checking it.
            set_scheme(base_->scheme);
            if (c == '/' || (special_ && c == '\\')) {
                state_ = State::relative_slash;
            } else {
                copy_authority(*base_);
                url_.path = base_->path;
                url_.query = base_->query;
                // An empty reference keeps the path and query of the base; its fragment is not
                // copied.
                if (!enter_query_or_fragment(c) && c != end_of_input) {
                    // Any other byte starts a new path beside the last segment of the base: "c"
                    // against "/a/b?q" shortens the path to "/a" and then gives "/a/c".
                    url_.query.reset();
                    shorten_path();
                    state_ = State::path;
                    --p_;
                }
            }
            return {};

        case State::relative_slash:
            if (special_ && (c == '/' || c == '\\')) {
                state_ = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state_ = State::authority;
            } else {
                // A single slash keeps the authority but not the path of the base, so the new path
                // starts from empty.
                copy_authority(*base_);
                state_ = State::path;
                --p_;
            }
            return {};

        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (c == '/' && remaining().starts_with('/'))
                ++p_;
            else
                --p_;
            return {};

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state_ = State::authority;
                --p_;
            }
            return {};

        case State::authority:
            // The position of the first byte is recorded on entry; no_slice means that the state
            // has not read anything yet.
            if (slice_start_ == no_slice)
                slice_start_ = static_cast<std::size_t>(p_);
            if (c == '@') {
                // Everything before the last '@' is credentials; an earlier
                // '@' belongs to them.
                std::string_view userinfo = slice();
                // An earlier '@' turned out to belong to the credentials, so it is added in
                // escaped form to the part being read: "a@b@h" gives the username "a%40b".
                if (at_sign_seen_)
                    (password_token_seen_ ? url_.password : url_.username) += "%40";
                at_sign_seen_ = true;
                if (!password_token_seen_) {
                    // Only the first colon separates the two parts: "u:p:q@h" has the password
                    // "p:q", stored as "p%3Aq".
                    const std::size_t colon = userinfo.find(':');
                    append_encoded(url_.username, userinfo.substr(0, colon), userinfo_set);
                    if (colon == std::string_view::npos)
                        userinfo = {};
                    else
                        userinfo.remove_prefix(colon + 1);
                    password_token_seen_ = colon != std::string_view::npos;
                }
                append_encoded(url_.password, userinfo, userinfo_set);
                slice_start_ = static_cast<std::size_t>(p_) + 1;
            } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                if (at_sign_seen_ && slice().empty())
                    return "missing host";
                // Read the host from the start of the text after the credentials.
                p_ = static_cast<std::ptrdiff_t>(slice_start_) - 1;
                slice_start_ = no_slice;
                state_ = State::host;
            } else {
                take_run(special_ ? special_authority_stops : authority_stops);
            }
            return {};

        case State::host:
            if (slice_start_ == no_slice)
                slice_start_ = static_cast<std::size_t>(p_);
            // Inside brackets a colon is part of an IPv6 address, not the start of a port.
            if (c == ':' && !inside_brackets_) {
                if (slice().empty())
                    return "missing host";
                if (auto failed = take_host(); !failed.empty())
                    return failed;
                state_ = State::port;
            } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                if (special_ && slice().empty())
                    return "missing host";
                if (auto failed = take_host(); !failed.empty())
                    return failed;
                // The delimiter goes to path_start as well; the ':' above is consumed instead.
                --p_;
                state_ = State::path_start;
            } else if (c == '[' || c == ']') {
                inside_brackets_ = c == '[';
            } else {
                take_run(special_ ? special_host_stops : host_stops);
            }
            return {};

        case State::port:
            if (is_ascii_digit(c)) {
                buffer_ += static_cast<char>(c);
            } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                // A colon without digits is accepted and leaves the port unset.
                if (!buffer_.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer_) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checked after each digit, so the value is at most 655'359 before the
                        // test and a long run of digits cannot overflow.
                        if (port > 65535)
                            return "port out of range";
                    }
                    if (port == default_port(url_.scheme))
                        url_.port.reset();
                    else
                        url_.port = static_cast<std::uint16_t>(port);
                    buffer_.clear();
                }
                state_ = State::path_start;
                --p_;
            } else {
                return "invalid port";
            }
            return {};

        case State::file:
            // Needed when no_scheme leads here, as the reference itself then named no scheme.
            set_scheme("file");
            // A file URL has a host even if it is empty, so it is written with "//".
            url_.host.emplace();
            if (c == '/' || c == '\\') {
                state_ = State::file_slash;
            } else if (base_ && base_->scheme == "file") {
                url_.host = base_->host;
                url_.path = base_->path;
                url_.query = base_->query;
                if (!enter_query_or_fragment(c) && c != end_of_input) {
                    url_.query.reset();
                    if (!starts_with_windows_drive_letter(rest()))
                        shorten_path();
                    else
                        url_.path.clear();
                    state_ = State::path;
                    --p_;
                }
            } else {
                state_ = State::path;
                --p_;
            }
            return {};

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state_ = State::file_host;
            } else {
                if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    const std::string_view drive = first_segment(base_->path);
                    if (!starts_with_windows_drive_letter(rest()) && is_normalized_windows_drive_letter(drive))
                        append_segment(drive);
                }
                state_ = State::path;
                --p_;
            }
            return {};

        case State::file_host:
            if (slice_start_ == no_slice)
                slice_start_ = static_cast<std::size_t>(p_);
            if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
                if (is_windows_drive_letter(slice())) {
                    // "file://C:/" names a drive, not a host; the letters
                    // begin the first path segment.
                    begin_segment();
                    url_.path += slice();
                    slice_start_ = no_slice;
                    state_ = State::path;
                } else if (slice().empty()) {
                    url_.host.emplace();
                    slice_start_ = no_slice;
                    state_ = State::path_start;
                } else {
                    if (auto failed = take_host(); !failed.empty())
                        return failed;
                    state_ = State::path_start;
                }
                --p_;
            } else {
                // A colon does not end this run, as file URLs have no port; the whole text goes to
                // the host parser.
                take_run(special_path_stops);
            }
            return {};

        case State::path_start:
            if (special_) {
                state_ = State::path;
                // A slash is consumed here because begin_segment and append_segment write their
                // own.
                if (c != '/' && c != '\\')
                    --p_;
            } else if (!enter_query_or_fragment(c) && c != end_of_input) {
                state_ = State::path;
                if (c != '/')
                    --p_;
            }
            return {};

        case State::path:
            if (c == end_of_input || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
                end_segment(c == '/' || (special_ && c == '\\'));
                enter_query_or_fragment(c);
            } else {
                // Begun only when a byte arrives, so that end_segment can recognise an empty
                // segment.
                if (segment_start_ == no_segment)
                    begin_segment();
                append_encoded(url_.path, take_run(special_ ? special_path_stops : path_stops), path_set);
            }
            return {};

        case State::opaque_path:
            // Only control and non-ASCII bytes are escaped, and dots have no meaning, because the
            // text has no segments.
            if (!enter_query_or_fragment(c) && c != end_of_input)
                append_encoded(url_.path, take_run(opaque_path_stops), c0_control_set);
            return {};

        case State::query:
            if (c == '#') {
                url_.fragment.emplace();
                state_ = State::fragment;
            } else if (c != end_of_input) {
                append_encoded(*url_.query, take_run(query_stops), special_ ? special_query_set : query_set);
            }
            return {};

        case State::fragment:
            if (c != end_of_input)
                append_encoded(*url_.fragment, take_run(no_stops), fragment_set);
            return {};
        }
        return {};
    }

    std::string_view input_;
    // Not owned; null when there is no base.
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    // Signed because it passes through -1 when a state restarts or backs up from the first byte.
    std::ptrdiff_t p_ = 0;
    std::string buffer_;  // the scheme or the port being read
    static constexpr std::size_t no_slice = std::string_view::npos;
    // Start of the text being read by the authority, host and file_host states. Each resets it
    // before leaving, or the next would take over a stale start.
    std::size_t slice_start_ = no_slice;
    static constexpr std::size_t no_segment = std::string::npos;
    std::size_t segment_start_ = no_segment;
    std::string host_message_;
    bool special_ = false;
    bool file_ = false;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

// Bits, so that parse_url can OR the kinds of all bytes together and test them once.
enum InputKind : std::uint8_t { tab_or_newline = 1, non_ascii = 2 };

constexpr std::array<std::uint8_t, 256> input_kinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    kinds['\t'] = kinds['\n'] = kinds['\r'] = tab_or_newline;
    for (int b = 0x80; b < 256; ++b)
        kinds[b] = non_ascii;
    return kinds;
}();

bool is_c0_control_or_space(char c)
{
    // Without the cast, non-ASCII bytes would be negative where char is signed and would be
    // trimmed as controls.
    return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

void append_port(std::string& out, std::uint16_t port)
{
    out += ':';
    out += std::to_string(port);
}

}  // namespace

// Compares in lower case only; the parser lowers a scheme before it gets here.
bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special but has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

std::string Url::href_without_credentials() const
{
    Url copy = *this;
    copy.username.clear();
    copy.password.clear();
    return copy.href();
}

// Writes optional parts by presence, not content: an empty host still gives "//" and an empty
// query still gives '?', so such URLs survive another parse. A path "//x" without a host is
// written as "foo:/.//x", which reads back to the same path.
std::string Url::href() const
{
    std::string out;
    out.reserve(scheme.size() + username.size() + password.size() + (host ? host->size() : 0) + path.size() +
                (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
    out += scheme;
    out += ':';
    if (host) {
        out += "//";
        // A password may stand without a username, which gives ":p@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port)
            append_port(out, *port);
    } else if (!has_opaque_path && path.starts_with("//")) {
        // Without "/." the first empty segment would read back as a host.
        out += "/.";
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// Gives scheme, host and port for the network schemes listed below and the text "null" for
// everything else, file included.
std::string Url::origin() const
{
    if (scheme == "blob") {
        auto inner = parse_url(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https"))
            return inner->origin();
        return "null";
    }
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
        return "null";
    std::string out;
    out.reserve(scheme.size() + 3 + (host ? host->size() : 0) + 6);
    out += scheme;
    out += "://";
    if (host)
        out += *host;
    if (port)
        append_port(out, *port);
    return out;
}

Result<Url> parse_url(std::string_view input, const Url* base)
{
    while (!input.empty() && is_c0_control_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back()))
        input.remove_suffix(1);

    // Most inputs are plain ASCII without tabs or newlines and need no copy.
    std::uint8_t seen = 0;
    for (char c : input)
        seen |= input_kinds[static_cast<unsigned char>(c)];
    // The costlier UTF-8 check runs only if a non-ASCII byte was seen.
    const bool needs_cleaning = (seen & tab_or_newline) || ((seen & non_ascii) && !is_valid_utf8(input));
    // Declared outside the block because `input` may become a view of it and must stay valid until
    // the parser has finished.
    std::string cleaned;
    if (needs_cleaning) {
        // Repair comes before removal: taking out a tab between the bytes C3 and A9 first would
        // join two broken pieces into a valid character.
        cleaned = repair_utf8(input);
        std::erase_if(cleaned, is_tab_or_newline);
        input = cleaned;
    }
    return Parser(input, base).run();
}

// Splits at spaces, which become '+', and encodes the text between them. A literal '+' becomes
// "%2B" and so stays distinct: "a b+c" gives "a+b%2Bc".
std::string form_urlencode(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t start = 0;;) {
        const std::size_t space = bytes.find(' ', start);
        // Without a further space the length is npos - start, still far larger than the text, and
        // substr cuts it at the end.
        append_encoded(out, bytes.substr(start, space - start), form_urlencoded_set);
        if (space == std::string_view::npos)
            break;
        out += '+';
        start = space + 1;
    }
    return out;
}

}  // namespace tavelin::base
