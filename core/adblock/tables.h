#pragma once
// The engine's compiled tables: flat arrays of plain records over one text
// pool, so that engine.bin holds them as they are and loading them is a few
// bounds-checked copies. Internal to core/adblock.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

namespace tavelin::adblock::detail {

// A span of the text pool.
struct Text {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

// Bits of NetworkFilter::flags.
enum NetworkFlag : std::uint32_t {
    left_anchor = 1u << 0,      // |pattern
    hostname_anchor = 1u << 1,  // ||pattern
    right_anchor = 1u << 2,     // pattern|
    regex = 1u << 3,            // /pattern/
    match_case = 1u << 4,
    important = 1u << 5,
    third_party = 1u << 6,  // only requests to another site
    first_party = 1u << 7,  // only requests to the page's own site
    exception = 1u << 8,
    has_domains = 1u << 9,
    has_positive_domains = 1u << 10,
    has_to = 1u << 11,
    has_positive_to = 1u << 12,
};

// Bits of NetworkFilter::page: what an exception turns off on matching pages.
enum PageFlag : std::uint32_t {
    page_document = 1u << 0,  // every request of the page
    page_elemhide = 1u << 1,  // every hiding rule
    page_generichide = 1u << 2,
    page_specifichide = 1u << 3,
};

// What only some rules have: domain lists, page flags, a regex. Rules with
// none of them share the first record, which is empty.
struct FilterOptions {
    std::uint32_t domains_begin = 0, domains_count = 0;  // in Tables::domains
    std::uint32_t to_begin = 0, to_count = 0;
    std::uint32_t page = 0;
    std::uint32_t regex_index = 0;  // in Tables::regexes when flags has regex

    bool empty() const
    {
        return domains_count == 0 && to_count == 0 && page == 0 && regex_index == 0 && domains_begin == 0 &&
               to_begin == 0;
    }
};

// A pair of adjacent characters, read as lower case, as an index of the
// check's bit set of the URL's pairs (pairs may share one).
inline constexpr std::uint32_t char_pairs = 8192;
inline std::uint32_t lower_char_pair(unsigned char a, unsigned char b)
{
    return ((static_cast<std::uint32_t>(a) << 7) ^ b) & (char_pairs - 1);
}
inline std::uint32_t char_pair(unsigned char a, unsigned char b)
{
    auto lower = [](unsigned char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower_char_pair(lower(a), lower(b));
}

// A set of char_pair values, a bit each.
using PairBits = std::array<std::uint64_t, char_pairs / 64>;
inline bool holds_pair(const PairBits& bits, std::uint32_t pair)
{
    return (bits[pair >> 6] >> (pair & 63)) & 1;
}

// The pairs with '*' or '^', which a check presets among the URL's pairs: a
// pattern's literal runs hold none, so its every pair is looked at alike. A
// rule's screening pair is never one of these, which every URL would pass.
inline const PairBits& wildcard_pairs()
{
    static const PairBits bits = [] {
        PairBits b{};
        for (unsigned c = 0; c < 256; ++c)
            for (unsigned char w : {'*', '^'})
                for (std::uint32_t pair :
                     {char_pair(static_cast<unsigned char>(c), w), char_pair(w, static_cast<unsigned char>(c))})
                    b[pair >> 6] |= 1ull << (pair & 63);
        return b;
    }();
    return bits;
}

struct NetworkFilter {
    Text rule;                  // as written in its list
    Text pattern;               // lower-case unless match_case; '*' and '^' kept
    std::uint32_t options = 0;  // in Tables::options
    std::uint16_t flags = 0;    // NetworkFlag bits
    std::uint16_t types = 0;    // bit per ResourceType
    // 1 + the char_pair of the pattern that the lists' patterns hold least
    // often, or 0: a URL without that pair needs no further look.
    std::uint16_t rare_pair = 0;
    // 1 + another of its pairs, the one fewest rules of its token hold (the
    // rules of one token often differ in a label or two only), or 0.
    std::uint16_t token_pair = 0;
};
static_assert(has_positive_to < 0x10000 && char_pairs < 0xffff, "NetworkFilter's 16-bit fields hold them");

// A domain of a domain= or to= list, or of a hiding rule's exclusions: the
// 64-bit hash of the name ("example.com", or "example.*" for an entity),
// whose top bit marks a negation.
using DomainKey = std::uint64_t;
inline constexpr DomainKey negated_domain = 1ull << 63;
// Set in the keys of entities, so that loading can gather them: a host whose
// names could form none of them needs no public-suffix look-up for its keys.
inline constexpr DomainKey entity_domain = 1ull << 62;

// One slot of an open-addressed token table; token 0 marks an empty slot.
// A token's rules are numbered one after another.
struct TokenSlot {
    std::uint32_t token = 0;
    std::uint32_t begin = 0;  // the first rule's index in Tables::filters
    std::uint32_t count = 0;
};

// A bit per hash of the keys a table holds, made when the tables are
// complete: a look-up of a key surely absent reads one word that stays in
// cache instead of the table itself.
class Presence {
public:
    void reset(std::size_t keys, std::size_t bits_per_key = 4)
    {
        std::size_t bits = 64;
        unsigned shift = 58;
        while (bits < keys * bits_per_key) {
            bits <<= 1;
            --shift;
        }
        words_.assign(bits / 64, 0);
        shift_ = shift;
    }
    void add(std::uint64_t key)
    {
        std::uint64_t bit = spread(key);
        words_[bit >> 6] |= 1ull << (bit & 63);
    }
    bool may_hold(std::uint64_t key) const
    {
        if (words_.empty())
            return false;
        std::uint64_t bit = spread(key);
        return (words_[bit >> 6] >> (bit & 63)) & 1;
    }

private:
    std::uint64_t spread(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

    std::vector<std::uint64_t> words_;  // empty: holds nothing
    unsigned shift_ = 58;
};

// A position in a list of rules, filed under one domain the rule's domain= or
// to= list names: a rule naming domains only matches where one of them names
// the host, so the host's keys find every rule that can match.
struct KeyedRule {
    DomainKey key = 0;
    std::uint32_t at = 0;
};

// Rules of one list by the domains they name, made when the tables are
// complete (never stored). Within a key, positions ascend.
struct DomainIndex {
    std::vector<std::uint32_t> unkeyed;  // positions of rules naming no domain
    std::vector<KeyedRule> by_source;    // under a domain= name, or a to= one for page rules
    std::vector<KeyedRule> by_target;    // under a to= name, for rules naming no domain= (unkeyed when few)
    Presence source_keys, target_keys;   // of by_source and by_target
};

struct TokenTable {
    std::vector<TokenSlot> slots;         // a power of two in size, or empty
    std::vector<std::uint32_t> fallback;  // rules without a whole token
    DomainIndex fallback_index;
    Presence tokens;  // of slots, made when the tables are complete
    // fallback_index.unkeyed by the resource types of its rules, a list per
    // type bit, made when the tables are complete.
    std::vector<std::vector<std::uint32_t>> unkeyed_by_type;
};

// A hiding rule for named hosts: keyed by the host's (or entity's) hash.
struct HostRule {
    DomainKey key = 0;
    std::uint32_t selector = 0;                            // index into Tables::selectors, sorted by bytes
    std::uint32_t exception = 0;                           // 1 for #@#
    std::uint32_t excluded_begin = 0, excluded_count = 0;  // in Tables::domains
};

struct GenericRule {
    std::uint32_t selector = 0;
    std::uint32_t excluded_begin = 0, excluded_count = 0;
};

// A regex rule's compiled form, made on first use: the tables stay plain
// data and loading never compiles.
struct LazyRegex {
    std::once_flag once;
    std::unique_ptr<boost::regex> compiled;  // null when the text does not compile
    std::vector<std::string> literals;       // what every match holds; lower-case unless the rule matches case
    std::size_t min_length = 0;              // a shorter URL cannot hold a match
};

struct Tables {
    // The resource records, kept only to be written back.
    nlohmann::json resources = nlohmann::json::array();
    std::string pool;
    std::vector<NetworkFilter> filters;
    std::vector<FilterOptions> options;  // the first one empty
    std::vector<DomainKey> domains;
    std::vector<Text> regex_texts;
    TokenTable blocking;
    TokenTable exceptions;
    std::vector<std::uint32_t> page_exceptions;  // filters with page flags

    // Page exceptions by what they turn off, made when the tables are complete.
    struct PageRules {
        std::vector<std::uint32_t> ids;
        DomainIndex index;
    };
    PageRules document_exceptions;           // $document ones, for checks
    PageRules hiding_exceptions;             // elemhide, generichide, specifichide ones, for stylesheets
    std::vector<Text> selectors;             // ascending by bytes, each once
    std::vector<HostRule> host_rules;        // ascending by key
    std::vector<GenericRule> generic_rules;  // ascending by selector

    // One per regex text, made when the tables are complete.
    std::unique_ptr<LazyRegex[]> regexes;

    // Every entity key the tables hold, ascending, made when they are complete.
    std::vector<DomainKey> entity_keys;
    Presence entities;

    std::string_view text(Text t) const { return std::string_view(pool).substr(t.offset, t.length); }
    const FilterOptions& options_of(const NetworkFilter& f) const { return options[f.options]; }
    // What loading makes beside the stored tables: regex slots and the
    // domain indexes.
    void complete();
};

// FNV-1a; a token hash is never 0 (0 marks an empty slot).
inline std::uint32_t token_step(std::uint32_t hash, unsigned char c)
{
    return (hash ^ c) * 16777619u;
}
inline constexpr std::uint32_t token_seed = 2166136261u;
inline std::uint32_t token_final(std::uint32_t hash)
{
    return hash == 0 ? 1 : hash;
}

inline constexpr std::uint64_t domain_seed = 14695981039346656037ull;
inline std::uint64_t domain_step(std::uint64_t hash, unsigned char c)
{
    return (hash ^ c) * 1099511628211ull;
}

// The key of a hash of a name's bytes; `entity` when the name ends in ".*".
inline DomainKey domain_key_of(std::uint64_t hash, bool entity)
{
    return (hash & ~(negated_domain | entity_domain)) | (entity ? entity_domain : 0);
}

inline DomainKey domain_key(std::string_view name)
{
    std::uint64_t hash = domain_seed;
    for (unsigned char c : name)
        hash = domain_step(hash, c);
    return domain_key_of(hash, name.size() > 2 && name.ends_with(".*"));
}

constexpr bool is_token_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

}  // namespace tavelin::adblock::detail
