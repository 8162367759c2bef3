// Constant folding of enum initializers, as TypeScript evaluates them.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/ts/parser_impl.h"

namespace tavelin::ts::detail {
namespace {

// JavaScript's ToInt32: drops the fraction and wraps modulo 2^32 into the signed range, with NaN
// and the infinities giving 0. Both 4294967295 and -1 come out as -1, the latter after being
// lifted to 4294967295.
std::int32_t to_int32(double v)
{
    if (!std::isfinite(v))
        return 0;
    const double m = std::fmod(std::trunc(v), 4294967296.0);
    auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(m < 0 ? m + 4294967296.0 : m));
    return static_cast<std::int32_t>(u);
}

// The same 32 bits as to_int32, read as unsigned: -1 gives 4294967295.
std::uint32_t to_uint32(double v)
{
    return static_cast<std::uint32_t>(to_int32(v));
}

// A string literal's value; nothing when it holds escapes other than the simple ones.
std::optional<std::string> string_value(std::string_view literal)
{
    std::string out;
    // Runs from after the opening quote to before the closing one, so the literal must still carry
    // both.
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        const char c = literal[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        const char e = literal[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
        case '\'':
        case '"':
        case '`':
            out += e;
            break;
        default:
            // An escape such as \x41 gives up the whole literal, so no partly decoded text becomes
            // a member's value.
            return std::nullopt;
        }
    }
    return out;
}

// The value of a numeric literal, digit separators removed: 1_000 gives 1000. Nothing comes back
// when the decimal path cannot read the whole text.
std::optional<double> number_value(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        if (c != '_')
            digits += c;
    }
    int base = 10;
    std::string_view body = digits;
    if (body.size() > 2 && body[0] == '0') {
        // Setting bit 0x20 lowers an ASCII letter, so 0X counts as 0x; digits and the dot already
        // have that bit and stay as they are.
        const char p = static_cast<char>(body[1] | 0x20);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10)
            body.remove_prefix(2);
    }
    if (base != 10) {
        double v = 0;
        for (char c : body) {
            // For 0x1F the body is 1F: v goes 0, 1, then 1 * 16 + 15 = 31.
            const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            v = v * base + d;
        }
        return v;
    }
    // Matches 010 and 08 alike, while 0 and 0.5 go on to from_chars.
    if (digits.size() > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9')
        return std::nullopt;  // legacy octal
    double v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first character it cannot use, so the end check turns down 10n, and
    // the error check turns down 1e400, which is out of range for a double.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

// Finds a member by its bare name, also when the list holds the name with its quotes: A matches
// "A". The search runs from the back, so the last of several equal names wins. The pointer refers
// into `members` and lasts only until that vector changes.
const EnumMember* member_named(const std::vector<EnumMember>& members, std::string_view name)
{
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        // The size test comes before substr, since size() - 2 would wrap around for a name of one
        // character.
        if (it->name == name || (it->name.size() >= 2 && it->name.substr(1, it->name.size() - 2) == name &&
                                 (it->name.front() == '"' || it->name.front() == '\'')))
            return &*it;
    }
    return nullptr;
}

// A precedence-climbing evaluator that computes values while it parses and builds no tree. run()
// asks binary() for a whole expression, binary() takes its operands from unary() and joins them
// with apply(), and unary() goes back to binary() for parentheses. The scanner's current token is
// the shared state: each step leaves it on the first token it did not use. An empty optional means
// "not a constant" and passes up through every level. The name, members and lookup are held by
// reference or view, so they must outlive the object.
class Folder {
public:
    Folder(std::string_view source, std::uint32_t start, std::uint32_t end, std::string_view enum_name,
           const std::vector<EnumMember>& members, const KnownEnums& known)
        : s_(source.substr(0, end), start), enum_name_(enum_name), members_(members), known_(known)
    {
        // Loads the first token, which binary() and unary() expect to find already there. Cutting
        // the source at `end` makes the scanner report eof where the initializer stops, while
        // offsets still count from the start of the source.
        s_.next();
    }

    std::optional<EnumValue> run()
    {
        auto v = binary(0);
        // Tokens left over mean that only a prefix was understood, as in `1 < 2`, where binary()
        // stops at the `<`; the value of that prefix must not be used.
        if (!v || s_.token().type != TokenType::eof)
            return std::nullopt;
        return v;
    }

private:
    // A higher number binds tighter. The -1 marks a token that is no binary operator here and
    // makes binary() stop.
    static int precedence(TokenType t)
    {
        switch (t) {
        case TokenType::bar:
            return 1;
        case TokenType::caret:
            return 2;
        case TokenType::amp:
            return 3;
        case TokenType::shl:
        case TokenType::shr:
        case TokenType::ushr:
            return 4;
        case TokenType::plus:
        case TokenType::minus:
            return 5;
        case TokenType::star:
        case TokenType::slash:
        case TokenType::percent:
            return 6;
        case TokenType::star2:
            return 7;
        default:
            return -1;
        }
    }

    // Folds operators of precedence `min` or higher, starting at the current token.
    std::optional<EnumValue> binary(int min)
    {
        auto left = unary();
        while (left) {
            // A `>` arrives as a token of its own; the rescan joins it with what follows, and
            // without it `>>` and `>>>` would not be seen as shifts.
            if (s_.token().type == TokenType::gt)
                s_.rescan_greater();
            const TokenType op = s_.token().type;
            const int p = precedence(op);
            if (p < 0 || p < min)
                return left;
            s_.next();
            // `**` groups to the right, so its right side may hold another `**`: 2 ** 3 ** 2 is 2
            // ** 9 = 512. For the others p + 1 stops at an equal operator, so 10 - 3 - 2 is 7 - 2
            // = 5.
            auto right = op == TokenType::star2 ? binary(p) : binary(p + 1);
            if (!right)
                return std::nullopt;
            left = apply(op, *left, *right);
        }
        return left;
    }

    static std::optional<EnumValue> apply(TokenType op, const EnumValue& a, const EnumValue& b)
    {
        // One string operand turns `+` into concatenation, with numbers written as JavaScript
        // would: 1 + 2 + "a" folds to "3a", since the left pair is added first. Any other operator
        // on a string gives nothing.
        if (op == TokenType::plus && (a.is_string || b.is_string)) {
            auto text = [](const EnumValue& v) { return v.is_string ? v.string : number_text(v.number); };
            return EnumValue{true, 0, text(a) + text(b)};
        }
        if (a.is_string || b.is_string)
            return std::nullopt;
        const double x = a.number, y = b.number;
        double r = 0;
        switch (op) {
        case TokenType::plus:
            r = x + y;
            break;
        case TokenType::minus:
            r = x - y;
            break;
        case TokenType::star:
            r = x * y;
            break;
        case TokenType::slash:
            r = x / y;
            break;
        case TokenType::percent:
            // fmod keeps the sign of the dividend, as JavaScript's % does: -5 % 3 is -2.
            r = std::fmod(x, y);
            break;
        case TokenType::star2:
            r = std::pow(x, y);
            break;
        case TokenType::bar:
            r = to_int32(x) | to_int32(y);
            break;
        case TokenType::caret:
            r = to_int32(x) ^ to_int32(y);
            break;
        case TokenType::amp:
            r = to_int32(x) & to_int32(y);
            break;
        case TokenType::shl:
            // Shifts the unsigned bits and then reads them as signed: 1 << 31 is -2147483648.
            // Masking with 31 keeps the count below the width, as JavaScript does, so 1 << 33 is
            // 2.
            r = static_cast<std::int32_t>(to_uint32(x) << (to_uint32(y) & 31));
            break;
        case TokenType::shr:
            r = to_int32(x) >> (to_uint32(y) & 31);
            break;
        case TokenType::ushr:
            // Stays unsigned, so -1 >>> 0 is 4294967295.
            r = to_uint32(x) >> (to_uint32(y) & 31);
            break;
        default:
            return std::nullopt;
        }
        return EnumValue{false, r, {}};
    }

    std::optional<EnumValue> unary()
    {
        // Each open parenthesis or prefix operator adds one level until its operand is done. The
        // early return leaves depth_ raised, which does not matter because the empty result ends
        // the whole fold.
        if (++depth_ > max_nesting)
            return std::nullopt;
        const Token t = s_.token();
        std::optional<EnumValue> result;
        switch (t.type) {
        case TokenType::plus:
        case TokenType::minus:
        case TokenType::tilde: {
            s_.next();
            auto v = unary();
            if (v && !v->is_string) {
                const double n = v->number;
                // `~` works on the 32-bit integer, so ~5.7 is -6. A string operand leaves the
                // result empty.
                const double value = t.type == TokenType::plus ? n : t.type == TokenType::minus ? -n : ~to_int32(n);
                result = EnumValue{false, value, {}};
            }
            break;
        }
        case TokenType::lparen:
            s_.next();
            result = binary(0);
            if (s_.token().type != TokenType::rparen)
                result.reset();
            else
                s_.next();
            break;
        case TokenType::number:
            if (auto v = number_value(s_.text(t)))
                result = EnumValue{false, *v, {}};
            s_.next();
            break;
        case TokenType::string:
        case TokenType::template_full: {
            auto v = string_value(s_.text(t));
            if (v)
                result = EnumValue{true, 0, *v};
            s_.next();
            break;
        }
        case TokenType::ident: {
            std::string_view name = s_.text(t);
            s_.next();
            // `E.A` or `E["A"]`: a member of this enum, of its earlier
            // declarations, or of another enum declared before it.
            const bool member_access = s_.token().type == TokenType::dot || s_.token().type == TokenType::lbracket;
            const bool own = name == enum_name_;
            // Other enums are looked up only for a member access; a bare name can only mean a
            // member of `members_`, Infinity or NaN.
            const std::vector<EnumMember>* earlier = member_access ? known_(name) : nullptr;
            if (member_access && (own || earlier)) {
                if (s_.token().type == TokenType::dot) {
                    s_.next();
                    // The token after the dot is taken whatever its type, so a keyword can name a
                    // member.
                    name = s_.text(s_.token());
                    s_.next();
                } else {
                    s_.next();
                    const Token key = s_.token();
                    if (key.type != TokenType::string)
                        break;
                    // Strips the quotes and compares the key as written, escapes included. `name`
                    // is a view, so the text lives in key_ to outlast this block.
                    key_ = std::string(s_.text(key).substr(1, key.end - key.start - 2));
                    name = key_;
                    s_.next();
                    if (s_.token().type != TokenType::rbracket)
                        break;
                    s_.next();
                }
            } else if (member_access) {
                break;
            } else if (name == "Infinity" || name == "NaN") {
                // Tested before the member lookup, so a bare NaN is the number even if a member
                // has that name; E.NaN still reaches the member.
                result = EnumValue{false, name == "NaN" ? std::nan("") : HUGE_VAL, {}};
                break;
            }
            // For this enum's own name the current members come first and the earlier declarations
            // second. Another enum's name skips members_ altogether.
            const EnumMember* found = own || !member_access ? member_named(members_, name) : nullptr;
            if (!found && earlier)
                found = member_named(*earlier, name);
            if (found)
                result = found->value;
            break;
        }
        default:
            break;
        }
        --depth_;
        return result;
    }

    Scanner s_;
    std::string_view enum_name_;
    const std::vector<EnumMember>& members_;
    const KnownEnums& known_;
    std::string key_;
    std::size_t depth_ = 0;
};

}  // namespace

// Folds the initializer in [start, end) of `source`, or returns nothing when it is not a constant
// this code can evaluate.
std::optional<EnumValue> fold_enum_initializer(std::string_view source, std::uint32_t start, std::uint32_t end,
                                               std::string_view enum_name, const std::vector<EnumMember>& members,
                                               const KnownEnums& known)
{
    // The constructor already scans a token, so it has to be inside the try as well. A Refusal
    // ends as "not a constant" instead of reaching the caller.
    try {
        return Folder(source, start, end, enum_name, members, known).run();
    } catch (const Refusal&) {
        return std::nullopt;
    }
}

// A number as JavaScript's Number#toString writes it.
std::string number_text(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-Infinity" : "Infinity";
    // Also catches -0, which to_chars would write as "-0" and JavaScript writes as "0".
    if (value == 0)
        return "0";
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ptr);
    // to_chars writes 1e+21 and 1e-07; JavaScript writes 1e+21 and 1e-7,
    // and plain digits up to 1e21.
    const auto e = text.find('e');
    if (e == std::string::npos)
        return text;
    const int exponent = std::stoi(text.substr(e + 1));
    // to_chars picks the shorter form, so 100000 arrives as 1e+05; it is written again in fixed
    // notation as 100000.
    if (exponent >= -7 && exponent < 21) {
        const auto [p2, ec2] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        return std::string(buffer, p2);
    }
    std::string mantissa = text.substr(0, e);
    // Going through an int drops the zero padding: 1e-08 becomes 1e-8.
    return mantissa + "e" + (exponent > 0 ? "+" : "-") + std::to_string(std::abs(exponent));
}

}  // namespace tavelin::ts::detail
