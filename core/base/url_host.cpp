#include "core/base/url_host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <unicode/uidna.h>

#include "core/base/text.h"
#include "core/base/url.h"

namespace tavelin::base::url_detail {
namespace {

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_forbidden_host_code_point(char c)
{
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

auto invalid(std::string message)
{
    return make_error(ErrorCode::invalid_input, std::move(message));
}

// Parses one dotted part of an IPv4 address ("0x7f", "0300", "1"). Values past
// 2^32 saturate there, which every caller treats as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    constexpr std::uint64_t saturated = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > saturated)
            value = saturated;
    }
    return value;
}

Result<std::string> parse_ipv4(std::string_view input)
{
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    // A single trailing dot is allowed ("1.2.3.4."), so it is cut before splitting.
    if (!input.empty() && input.back() == '.' && input.size() > 1)
        input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == numbers.size())
            return invalid("invalid IPv4 address");
        const auto number = parse_ipv4_number(part);
        if (!number)
            return invalid("invalid IPv4 address");
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return invalid("invalid IPv4 address");
    }
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= last_limit)
        return invalid("invalid IPv4 address");
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));

    std::string out;
    out.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out += '.';
    }
    return out;
}

Result<std::string> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto fail = [] { return invalid("invalid IPv6 address"); };

    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail();
        p += 2;
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8)
            return fail();
        if (input[p] == ':') {
            if (compress != -1)
                return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < input.size() && hex_digit_value(input[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0)
                return fail();
            p -= length;
            if (piece > 6)
                return fail();
            int numbers_seen = 0;
            while (p < input.size()) {
                if (numbers_seen > 0) {
                    if (input[p] != '.' || numbers_seen >= 4)
                        return fail();
                    ++p;
                }
                if (!is_ascii_digit(at(p)))
                    return fail();
                int ipv4_piece = -1;
                while (is_ascii_digit(at(p))) {
                    const int number = input[p] - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail();
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return fail();
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p == input.size())
                return fail();
        } else if (p < input.size()) {
            return fail();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(41);
    out += '[';
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        const unsigned v = address[i];
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (v >> shift) & 0xF;
            if (leading && nibble == 0 && shift != 0)
                continue;
            leading = false;
            out += digits[nibble];
        }
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

Result<std::string> parse_opaque_host(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : input) {
        if (is_forbidden_host_code_point(c))
            return invalid("forbidden host code point");
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool is_ascii(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool has_punycode_label(std::string_view domain)
{
    std::size_t start = 0;
    while (start <= domain.size()) {
        const std::string_view label = domain.substr(start, 4);
        if (label.size() == 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
            label[3] == '-')
            return true;
        const std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return false;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 ToASCII as the URL standard configures it. libidn2 is not used here:
// it applies IDNA2008's stricter repertoire (it refuses emoji and upper-case
// "XN--" labels, and enforces the hyphen rules), which browsers do not.
Result<std::string> domain_to_ascii(std::string_view domain)
{
    // Plain ASCII names need only lower-casing; UTS #46 would map them the same.
    if (is_ascii(domain) && !has_punycode_label(domain))
        return ascii_lowercase(domain);
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
        return invalid("invalid domain");

    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UIDNA, IdnaCloser> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
    if (U_FAILURE(status))
        return make_error(ErrorCode::internal, "IDNA data unavailable");

    std::string out(std::max<std::size_t>(domain.size(), 64), '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()),
                                         out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        out.resize(static_cast<std::size_t>(length));
        length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                        static_cast<std::int32_t>(out.size()), &info, &status);
    }
    // CheckHyphens and VerifyDnsLength are off for URLs, so those findings
    // do not count against the name.
    constexpr std::uint32_t tolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU also refuses a label of more than 1000 code points (U_INPUT_TOO_LONG_ERROR),
    // far past anything DNS can resolve.
    if (U_FAILURE(status) || (info.errors & ~tolerated) != 0)
        return invalid("invalid domain");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

bool ends_in_a_number(std::string_view domain)
{
    if (!domain.empty() && domain.back() == '.') {
        if (domain.size() == 1)
            return false;
        domain.remove_suffix(1);
    }
    const std::size_t dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty())
        return false;
    bool all_digits = true;
    for (char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_host(std::string_view input, bool is_opaque)
{
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return invalid("unclosed IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque)
        return parse_opaque_host(input);

    std::string ascii;
    if (input.find('%') == std::string_view::npos) {
        ascii = TRY(domain_to_ascii(input));
    } else {
        std::string domain = percent_decode(input);
        if (!is_valid_utf8(domain))
            domain = repair_utf8(domain);
        ascii = TRY(domain_to_ascii(domain));
    }
    if (ascii.empty())
        return invalid("empty host");
    // UTS #46 without the STD3 rules lets through ASCII that has a meaning
    // in URLs, and maps some wide forms onto it ("％" to "%"), so the check
    // runs on the result.
    for (char c : ascii) {
        if (is_forbidden_domain_code_point(c))
            return invalid("forbidden host code point");
    }
    if (ends_in_a_number(ascii))
        return parse_ipv4(ascii);
    return ascii;
}

}  // namespace tavelin::base::url_detail

namespace tavelin::base {

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hex_digit_value(input[i + 1]) >= 0 &&
            hex_digit_value(input[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

}  // namespace tavelin::base
