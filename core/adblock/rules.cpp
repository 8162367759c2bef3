/*
 * Turns filter list text into network rules and hiding rules, leaving out lines that cannot be
 * applied. parse_lists goes line by line: "!#if" directives decide whether a line is read,
 * find_marker separates hiding rules from network rules, and read_hiding_rule or read_network_rule
 * builds the result or gives nothing. A rule with one unreadable option or host is dropped whole,
 * since applying the remainder would give it a different scope. Cancellations are gathered from
 * all the lists and applied at the end, so the order of lines and lists does not matter to them.
 */
#include "core/adblock/rules.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "core/adblock/css_selector.h"
#include "core/adblock/engine.h"
#include "core/adblock/tables.h"
#include "core/base/text.h"

namespace tavelin::adblock::detail {

namespace {

constexpr std::uint32_t bit(ResourceType type)
{
    return 1u << static_cast<unsigned>(type);
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s)
{
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// There is always at least one part: an empty input gives one empty part, and "a||b" gives an
// empty one in the middle. Callers rely on this to notice empty entries.
std::vector<std::string_view> split(std::string_view s, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(separator, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// ---- "!#if" expressions ----

class ConditionParser {
public:
    explicit ConditionParser(std::string_view text) : text_(text) {}

    // A failure anywhere makes the whole result false, even under a '!' that would turn the failed
    // part into true. Text left over after a complete expression is a failure too.
    bool parse()
    {
        bool value = parse_or();
        skip_space();
        if (pos_ != text_.size())
            failed_ = true;
        return !failed_ && value;
    }

private:
    void skip_space()
    {
        while (pos_ < text_.size() && is_ascii_space(text_[pos_]))
            ++pos_;
    }
    bool take(std::string_view op)
    {
        skip_space();
        if (text_.substr(pos_, op.size()) != op)
            return false;
        pos_ += op.size();
        return true;
    }
    bool parse_or()
    {
        bool value = parse_and();
        // The operand is parsed before `value` is looked at. Were it the other way round, a true
        // left side would skip the parse, and the unread text would then fail the whole
        // expression.
        while (take("||"))
            value = parse_and() || value;
        return value;
    }
    bool parse_and()
    {
        bool value = parse_unary();
        // The operand comes first here for the same reason. As parse_or calls this for each of its
        // operands, "&&" binds tighter than "||".
        while (take("&&"))
            value = parse_unary() && value;
        return value;
    }
    bool parse_unary()
    {
        // Each '!' and each '(' nests one call deeper, so this bounds the recursion on long
        // hostile or broken input: a name may have at most 63 of them around it. The refused level
        // leaves the count raised, which does no harm because failed_ is never cleared.
        if (++depth_ > max_depth) {
            failed_ = true;
            return false;
        }
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{depth_};
        if (take("!"))
            return !parse_unary();
        if (take("(")) {
            bool value = parse_or();
            if (!take(")"))
                failed_ = true;
            return value;
        }
        skip_space();
        std::size_t start = pos_;
        while (pos_ < text_.size() && (is_token_char(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        if (start == pos_) {
            failed_ = true;
            return false;
        }
        std::string_view token = text_.substr(start, pos_ - start);
        // Every other name is false rather than an error, so "env_chromium && !other_name" is
        // true.
        return token == "env_chromium" || token == "cap_user_stylesheet";
    }

    static constexpr int max_depth = 64;

    std::string_view text_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    int depth_ = 0;
};

// ---- domains ----

// A host name as a rule names it: lower-case ASCII letters, digits, '-', '_'
// and dots, or an entity ("example.*").
bool valid_rule_host(std::string_view name)
{
    if (name.empty())
        return false;
    // Only a final ".*" is taken off, so a '*' elsewhere fails the character check: "example.*"
    // passes, "*.example" does not.
    if (name.size() > 2 && name.substr(name.size() - 2) == ".*")
        name.remove_suffix(2);
    if (name.empty() || name.front() == '.' || name.back() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

// "a.com|~b.com" into entries; false when an entry is not a host name.
bool read_domain_list(std::string_view value, char separator, std::vector<DomainEntry>& out)
{
    // One bad entry fails the list. `out` may then hold the entries before it, so a caller has to
    // discard it, as those here do by dropping the rule.
    for (std::string_view part : split(value, separator)) {
        DomainEntry entry;
        if (!part.empty() && part.front() == '~') {
            entry.negated = true;
            part.remove_prefix(1);
        }
        entry.name = base::ascii_lowercase(part);
        if (!valid_rule_host(entry.name))
            return false;
        out.push_back(std::move(entry));
    }
    return !out.empty();
}

// ---- network rules ----

struct TypeName {
    std::string_view name;
    std::uint32_t bits;
};

constexpr std::array<TypeName, 18> type_names{{
    {"script", bit(ResourceType::Script)},
    {"image", bit(ResourceType::Image)},
    {"stylesheet", bit(ResourceType::Stylesheet)},
    {"css", bit(ResourceType::Stylesheet)},
    {"subdocument", bit(ResourceType::Subdocument)},
    {"frame", bit(ResourceType::Subdocument)},
    {"object", bit(ResourceType::Object)},
    {"object-subrequest", bit(ResourceType::Object)},
    {"xmlhttprequest", bit(ResourceType::Xhr)},
    {"xhr", bit(ResourceType::Xhr)},
    {"ping", bit(ResourceType::Ping)},
    {"beacon", bit(ResourceType::Ping)},
    {"media", bit(ResourceType::Media)},
    {"font", bit(ResourceType::Font)},
    {"websocket", bit(ResourceType::Websocket)},
    {"other", bit(ResourceType::Other)},
    {"document", bit(ResourceType::Document)},
    {"doc", bit(ResourceType::Document)},
}};

// 0 means the name is no resource type, which is unambiguous because each table entry has a bit
// set.
std::uint32_t type_bits(std::string_view name)
{
    for (const TypeName& type : type_names)
        if (type.name == name)
            return type.bits;
    return 0;
}

// Names made up of underscores alone are accepted and change nothing; an empty name does not count
// as one.
bool is_noop_option(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c == '_'; });
}

// Whether a method= list lets a GET through.
bool method_allows_get(std::string_view value)
{
    // With only negated entries every other method is let through, so "~post" allows GET. Once a
    // method is named outright, GET has to be named as well: "post" refuses it and "post|get"
    // allows it.
    bool any_positive = false;
    for (std::string_view part : split(value, '|')) {
        bool negated = !part.empty() && part.front() == '~';
        std::string name = base::ascii_lowercase(negated ? part.substr(1) : part);
        if (negated && name == "get")
            return false;
        if (!negated) {
            any_positive = true;
            if (name == "get")
                return true;
        }
    }
    return !any_positive;
}

// What one option list adds up to. Included and excluded types stay apart until the whole list is
// read, so their order in the rule has no effect.
struct Options {
    std::uint32_t flags = 0;
    std::uint32_t positive_types = 0;
    std::uint32_t negative_types = 0;
    std::uint32_t page = 0;
    bool badfilter = false;
    std::vector<DomainEntry> domains;
    std::vector<DomainEntry> to;
};

// False when an option is unknown or cannot apply to a request check here.
bool read_options(std::string_view text, bool exception, Options& options)
{
    for (std::string_view raw : split(text, ',')) {
        std::string option = base::ascii_lowercase(trim_ascii(raw));
        std::string_view name = option;
        std::string_view value;
        if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
            // The value is cut from the raw text and keeps its case, while names are compared in
            // lower case. read_domain_list and method_allows_get lower what they need themselves.
            value = std::string_view(raw).substr(raw.find('=') + 1);
            name = name.substr(0, eq);
        }
        bool negated = !name.empty() && name.front() == '~';
        std::string_view bare = negated ? name.substr(1) : name;
        // The second test catches an option with nothing after its '=': "domain=" must fail as an
        // empty list and not be looked up below as a plain name.
        if (!value.empty() || option.find('=') != std::string::npos) {
            if (negated)
                return false;
            if (name == "domain" || name == "from") {
                if (!read_domain_list(value, '|', options.domains))
                    return false;
            } else if (name == "to") {
                if (!read_domain_list(value, '|', options.to))
                    return false;
            } else if (name == "denyallow") {
                std::vector<DomainEntry> hosts;
                if (!read_domain_list(value, '|', hosts))
                    return false;
                // "denyallow=a.com" is stored as "to=~a.com", so the matcher needs no separate
                // list. An entry that is already negated has no such form and drops the rule.
                for (DomainEntry& host : hosts) {
                    if (host.negated)
                        return false;
                    host.negated = true;
                    options.to.push_back(std::move(host));
                }
            } else if (name == "redirect") {
                // Blocks; no resource is ever served instead.
                if (exception || value.empty())
                    return false;
            } else if (name == "method") {
                if (!method_allows_get(value))
                    return false;
            } else {
                return false;  // redirect-rule=, csp=, removeparam=, header=, permissions=, ...
            }
            continue;
        }
        if (std::uint32_t bits = type_bits(bare); bits != 0) {
            // On an exception, "document" sets a page flag as well as its type bit. The negated
            // form sets only the excluded type.
            if (bits == bit(ResourceType::Document) && exception && !negated)
                options.page |= page_document;
            (negated ? options.negative_types : options.positive_types) |= bits;
        } else if (name == "all") {
            // The document type is not part of this set, so "all" does not reach it.
            options.positive_types |= all_request_types();
        } else if (bare == "third-party" || bare == "3p") {
            // Excluding one party is the same as requiring the other, so "~third-party" sets
            // first_party. Asking for both is caught by the caller.
            options.flags |= negated ? first_party : third_party;
        } else if (bare == "first-party" || bare == "1p") {
            options.flags |= negated ? third_party : first_party;
        } else if (name == "important") {
            options.flags |= important;
        } else if (name == "match-case") {
            options.flags |= match_case;
        } else if (name == "badfilter") {
            options.badfilter = true;
        } else if (name == "empty" || name == "mp4") {
            // On a blocking rule these two are accepted without setting anything, so the rule
            // simply blocks.
            if (exception)
                return false;
        } else if (exception && (name == "generichide" || name == "ghide")) {
            options.page |= page_generichide;
        } else if (exception && (name == "elemhide" || name == "ehide")) {
            options.page |= page_elemhide;
        } else if (exception && (name == "specifichide" || name == "shide")) {
            options.page |= page_specifichide;
        } else if (is_noop_option(name)) {
        } else {
            return false;  // popup, csp, inline-script, removeparam, urlskip, ...
        }
    }
    return true;
}

// The pattern's text without its anchors, in the form the matcher reads.
std::string normalise_pattern(std::string_view pattern, bool keep_case)
{
    std::string out;
    out.reserve(pattern.size());
    for (char c : pattern) {
        // Runs of '*' become one, which matches the same text and spares the matcher empty
        // segments.
        if (c == '*' && !out.empty() && out.back() == '*')
            continue;
        out.push_back(keep_case ? c : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
    }
    return out;
}

// Where the options of a rule that starts and ends with '/' begin, if it has
// any: "/re/$opts" or "/path|$opts" ends in '/' as well when its last
// option's value is itself a regex ("ipaddress=/.../", "replace=/.../"). A '$'
// then starts an option name and a ',' or '=' ends it (in a regex, '$' before
// a letter never matches, so no working regex reads this way).
std::size_t regex_options_at(std::string_view body)
{
    // For "/ads/$script,replace=/x/" the '$' is at 5 and "script" runs up to the ',', so the
    // result is 6, the start of the options. An escaped '$' is passed over as part of the regex.
    for (std::size_t at = body.find('$', 2); at != std::string_view::npos; at = body.find('$', at + 1)) {
        if (body[at - 1] == '\\')
            continue;
        std::string_view rest = body.substr(at + 1);
        std::size_t end = rest.find_first_of(",=");
        std::string_view name = rest.substr(0, end);
        if (end != std::string_view::npos && !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~';
            }))
            return at + 1;
    }
    return std::string_view::npos;
}

std::optional<NetworkRule> read_network_rule(std::string_view line, bool& badfilter)
{
    NetworkRule rule;
    rule.rule = std::string(line);
    std::string_view body = line;
    bool exception = starts_with(body, "@@");
    if (exception) {
        body.remove_prefix(2);
        rule.flags |= NetworkFlag::exception;
    }
    std::string_view pattern = body;
    std::string_view option_text;
    // Such a line is either a regex as a whole or one whose options end in '/' too. Searching it
    // for its last '$' could cut the regex at its own end anchor, so regex_options_at decides.
    bool bare_regex = body.size() > 2 && body.front() == '/' && body.back() == '/';
    if (std::size_t options_at = bare_regex ? regex_options_at(body) : std::string_view::npos;
        options_at != std::string_view::npos) {
        pattern = body.substr(0, options_at - 1);
        option_text = body.substr(options_at);
    } else if (!bare_regex) {
        // The last '$' is taken, so an earlier one stays part of the pattern: "/a$b$script" has
        // the pattern "/a$b". Nothing after the '$' drops the rule.
        if (std::size_t dollar = body.rfind('$'); dollar != std::string_view::npos) {
            pattern = body.substr(0, dollar);
            option_text = body.substr(dollar + 1);
            if (option_text.empty())
                return std::nullopt;
        }
    }
    Options options;
    if (!option_text.empty() && !read_options(option_text, exception, options))
        return std::nullopt;
    // This is passed on before the checks below, so a cancelling rule still counts when one of
    // them drops it.
    badfilter = options.badfilter;
    rule.flags |= options.flags;
    if ((rule.flags & third_party) && (rule.flags & first_party))
        return std::nullopt;
    // An exception with page options covers only the request types it names, so "$elemhide" alone
    // leaves `types` at 0. Otherwise named types replace the default, and with none named the
    // default is everything not excluded: "$~image" means all request types but images.
    if (options.page != 0) {
        rule.page = options.page;
        rule.types = options.positive_types & ~options.negative_types;
    } else if (options.positive_types != 0) {
        rule.types = options.positive_types & ~options.negative_types;
    } else {
        rule.types = all_request_types() & ~options.negative_types;
    }
    // Nothing is left to apply to, as with "$image,~image".
    if (rule.types == 0 && rule.page == 0)
        return std::nullopt;
    for (const DomainEntry& d : options.domains) {
        // The flags record whether the list exists and whether it names a host to include;
        // "domain=~b.com" sets only the first. They have to be set before the lists are moved away
        // below.
        rule.flags |= has_domains;
        if (!d.negated)
            rule.flags |= has_positive_domains;
    }
    for (const DomainEntry& d : options.to) {
        rule.flags |= has_to;
        if (!d.negated)
            rule.flags |= has_positive_to;
    }
    rule.domains = std::move(options.domains);
    rule.to = std::move(options.to);

    bool keep_case = (rule.flags & match_case) != 0;
    // The test is made on the text without options, so "/ads/$script" is a regex too, while "//"
    // is too short to be one.
    if (pattern.size() > 2 && pattern.front() == '/' && pattern.back() == '/') {
        rule.flags |= regex;
        // A regex keeps its case even without match-case, since lowering it would turn "\D" into
        // "\d". It also returns before the anchors are read, because '|' has its own meaning
        // there.
        rule.pattern = std::string(pattern.substr(1, pattern.size() - 2));
        return rule;
    }
    // The longer anchor is tested first, as "||" also starts with "|".
    if (starts_with(pattern, "||")) {
        rule.flags |= hostname_anchor;
        pattern.remove_prefix(2);
    } else if (starts_with(pattern, "|")) {
        rule.flags |= left_anchor;
        pattern.remove_prefix(1);
    }
    // This looks at what the left anchor left over, so a pattern of a single '|' is not counted as
    // anchored at both ends.
    if (!pattern.empty() && pattern.back() == '|') {
        rule.flags |= right_anchor;
        pattern.remove_suffix(1);
    }
    // A '|' between the anchors is an ordinary character ("/addyn|*|adtech;").
    if (std::any_of(pattern.begin(), pattern.end(),
                    [](char c) { return is_ascii_space(c) || static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    rule.pattern = normalise_pattern(pattern, keep_case);
    return rule;
}

// ---- hiding rules ----

struct Marker {
    std::string_view text;
    bool kept;  // ## and #@# are hiding rules; the rest are dropped
    bool exception;
};

constexpr std::array<Marker, 8> markers{{
    {"#@?#", false, true},
    {"#@$#", false, true},
    {"#@%#", false, true},
    {"#@#", true, true},
    {"#?#", false, false},
    {"#$#", false, false},
    {"#%#", false, false},
    {"##", true, false},
}};

// Finds the first cosmetic marker; none when the line is a network rule.
std::optional<std::pair<std::size_t, const Marker*>> find_marker(std::string_view line)
{
    // The leftmost '#' that starts a marker wins. No marker is the beginning of another, so the
    // order of the table has no effect on the result.
    for (std::size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
        for (const Marker& marker : markers)
            if (line.substr(at, marker.text.size()) == marker.text)
                return std::pair{at, &marker};
    }
    return std::nullopt;
}

std::optional<HidingRule> read_hiding_rule(std::string_view domains, std::string_view selector, bool exception)
{
    selector = trim_ascii(selector);
    if (selector.empty() || !is_supported_selector(selector))
        return std::nullopt;
    HidingRule rule;
    rule.exception = exception;
    rule.selector = std::string(selector);
    if (!domains.empty()) {
        std::vector<DomainEntry> entries;
        if (!read_domain_list(domains, ',', entries))
            return std::nullopt;
        // Excluded hosts go to a list of their own, so a rule with only '~' entries keeps `hosts`
        // empty and counts as generic below: "~a.com##.ad" is dropped if its selector is a plain
        // class.
        for (DomainEntry& entry : entries)
            (entry.negated ? rule.excluded : rule.hosts).push_back(std::move(entry.name));
    }
    // Generic plain class and id rules need the page's names: not applied.
    if (rule.hosts.empty() && !exception && is_plain_class_or_id(rule.selector))
        return std::nullopt;
    return rule;
}

// The rule text a $badfilter rule cancels: itself without that option.
std::string without_badfilter(std::string_view line)
{
    // The line must hold a '$', which is certain here because the badfilter option was read from
    // after one. The remaining options keep their text and order, since the result is compared
    // with whole rule lines: "||ads.test^$script,badfilter" becomes "||ads.test^$script".
    std::size_t dollar = line.rfind('$');
    std::string out(line.substr(0, dollar + 1));
    bool first = true;
    for (std::string_view option : split(line.substr(dollar + 1), ',')) {
        if (base::ascii_lowercase(trim_ascii(option)) == "badfilter")
            continue;
        if (!first)
            out.push_back(',');
        out.append(option);
        first = false;
    }
    // No other option was left, so the '$' goes as well: "||ads.test^$badfilter" cancels
    // "||ads.test^".
    if (first)
        out.pop_back();
    return out;
}

}  // namespace

// Sets each bit from 0 up to that of Other, then clears Document. This depends on Other having the
// highest value in the enumeration: a type placed after it would not be included.
std::uint32_t all_request_types()
{
    return ((1u << (static_cast<unsigned>(ResourceType::Other) + 1)) - 1) & ~bit(ResourceType::Document);
}

bool preprocessor_condition(std::string_view expression)
{
    return ConditionParser(expression).parse();
}

ParsedLists parse_lists(const std::vector<std::string_view>& texts)
{
    ParsedLists parsed;
    std::unordered_set<std::string> cancelled;
    for (std::string_view text : texts) {
        // Each "!#if" pushes whether its block is read; an unmatched "!#endif" is ignored.
        std::vector<bool> blocks;
        // Every enclosing block has to be active. Outside all blocks the vector is empty and the
        // answer is true.
        auto reading = [&] { return std::all_of(blocks.begin(), blocks.end(), [](bool b) { return b; }); };
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = base::trim_white_space(text.substr(start, end - start));
            start = end + 1;
            if (starts_with(line, "!#if")) {
                // The directives are handled before the '!' test below, which would take them for
                // comments. A block inside an inactive one is pushed as well, so that its
                // "!#endif" does not close the outer one.
                blocks.push_back(preprocessor_condition(line.substr(4)));
                continue;
            }
            if (starts_with(line, "!#else")) {
                // A condition that could not be parsed counts as false, so its "!#else" part is
                // read.
                if (!blocks.empty())
                    blocks.back() = !blocks.back();
                continue;
            }
            if (starts_with(line, "!#endif")) {
                if (!blocks.empty())
                    blocks.pop_back();
                continue;
            }
            if (line.empty() || line.front() == '!' || line.front() == '[' || !reading())
                continue;
            // This has to come before the test for a leading '#', because a generic hiding rule
            // such as "##.ad" starts with one too.
            if (auto marker = find_marker(line)) {
                if (!marker->second->kept)
                    continue;
                std::string_view selector = line.substr(marker->first + marker->second->text.size());
                if (auto rule = read_hiding_rule(line.substr(0, marker->first), selector, marker->second->exception))
                    parsed.hiding.push_back(std::move(*rule));
                continue;
            }
            if (line.front() == '#')
                continue;  // a hosts-file comment
            bool badfilter = false;
            auto rule = read_network_rule(line, badfilter);
            if (badfilter) {
                // The rule cancelled may come later or from another list, so its text is only
                // noted here.
                cancelled.insert(without_badfilter(line));
                continue;
            }
            if (rule)
                parsed.network.push_back(std::move(*rule));
        }
    }
    // `rule.rule` holds the trimmed line as it was read, so the comparison is by exact text, and
    // every copy of a cancelled rule goes.
    if (!cancelled.empty())
        std::erase_if(parsed.network, [&](const NetworkRule& rule) { return cancelled.contains(rule.rule); });
    return parsed;
}

}  // namespace tavelin::adblock::detail
