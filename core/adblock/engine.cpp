#include "core/adblock/engine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/adblock/compile.h"
#include "core/adblock/pattern.h"
#include "core/adblock/request_url.h"
#include "core/adblock/rules.h"
#include "core/adblock/tables.h"
#include "core/base/public_suffix.h"

namespace tavelin::adblock {

using namespace detail;

namespace {

constexpr std::string_view hiding_suffix = " { display: none !important; }";

bool is_address(std::string_view host)
{
    return !host.empty() && (host.front() == '[' || std::all_of(host.begin(), host.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || c == '.';
                             }));
}

// The key of `prefix` (ending in '.') followed by '*': the entity a host's
// name belongs to when the rest of the name is its public suffix.
DomainKey entity_key(std::string_view prefix)
{
    std::uint64_t hash = domain_seed;
    for (unsigned char c : prefix)
        hash = domain_step(hash, c);
    return domain_key_of(domain_step(hash, '*'), true);
}

std::string_view last_label(std::string_view host)
{
    std::size_t dot = host.rfind('.');
    return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

// What a check or a look-up knows about one host, worked out only when asked
// for (the public-suffix look-up costs more than the rest of a check): its
// site (registrable domain) and the keys of its names, most specific first:
// each suffix, then the entity ("example.*") it belongs to.
class HostFacts {
public:
    void reset(std::string_view host, const Tables& tables)
    {
        if (!host.empty() && host.back() == '.')
            host.remove_suffix(1);
        host_ = host;
        tables_ = &tables;
        same_ = nullptr;
        site_done_ = false;
        keys_done_ = false;
    }

    // Answers with `other`'s facts, worked out once for both: the same host.
    void follow(HostFacts& other) { same_ = &other; }

    // Without a trailing dot.
    std::string_view host() const { return host_; }

    std::string_view site()
    {
        if (same_ != nullptr)
            return same_->site();
        if (site_done_)
            return site_;
        site_done_ = true;
        registrable_ = false;
        site_ = host_;
        if (host_.empty() || is_address(host_))
            return site_;
        copy_.assign(host_);
        if (auto registrable = base::registrable_domain(copy_)) {
            site_ = *registrable;
            registrable_ = true;
        } else {
            site_ = copy_;
        }
        return site_;
    }

    const std::vector<DomainKey>& keys()
    {
        if (same_ != nullptr)
            return same_->keys();
        if (keys_done_)
            return keys_;
        keys_done_ = true;
        keys_.clear();
        std::string_view host = host_;
        if (host.empty())
            return keys_;
        if (is_address(host)) {
            keys_.push_back(domain_key(host));
            return keys_;
        }
        if (suffix_keys(host))
            return keys_;
        // Some run of its labels may be an entity the tables hold: that
        // takes the public suffix.
        keys_.clear();
        site();
        std::string_view registrable = registrable_ ? site_ : std::string_view();
        std::string_view suffix_of_site = registrable_ ? registrable.substr(registrable.find('.') + 1) : "";
        std::size_t at = 0;
        while (at < host.size()) {
            std::string_view name = host.substr(at);
            keys_.push_back(domain_key(name));
            if (registrable_ && name.size() >= registrable.size())
                keys_.push_back(entity_key(name.substr(0, name.size() - suffix_of_site.size())));
            std::size_t dot = host.find('.', at);
            if (dot == std::string_view::npos)
                break;
            at = dot + 1;
        }
        return keys_;
    }

private:
    // The key of each suffix of `host` at a label, longest first, unless some
    // run of whole labels followed by ".*" may be an entity the tables hold.
    bool suffix_keys(std::string_view host)
    {
        const Tables& t = *tables_;
        bool entities = !t.entity_keys.empty();
        for (std::size_t begin = 0; begin < host.size();) {
            std::uint64_t hash = domain_seed;
            std::size_t next = std::string_view::npos;
            for (std::size_t i = begin; i < host.size(); ++i) {
                auto c = static_cast<unsigned char>(host[i]);
                hash = domain_step(hash, c);
                if (c != '.')
                    continue;
                if (next == std::string_view::npos)
                    next = i + 1;
                if (entities) {
                    DomainKey key = domain_key_of(domain_step(hash, '*'), true);
                    if (t.entities.may_hold(key) && std::binary_search(t.entity_keys.begin(), t.entity_keys.end(), key))
                        return false;
                }
            }
            keys_.push_back(domain_key_of(hash, false));
            if (next == std::string_view::npos)
                break;
            begin = next;
        }
        return true;
    }

    std::string_view host_;
    const Tables* tables_ = nullptr;
    HostFacts* same_ = nullptr;
    bool site_done_ = false;
    bool keys_done_ = false;
    bool registrable_ = false;
    std::string copy_;
    std::string_view site_;
    std::vector<DomainKey> keys_;
};

// Whether a domain list lets `facts`' host through: the most specific listed
// name decides; with none listed, only a list of exclusions lets it through.
bool domains_allow(const Tables& tables, std::uint32_t begin, std::uint32_t count, bool has_positive,
                   const std::vector<DomainKey>& keys)
{
    const DomainKey* first = tables.domains.data() + begin;
    const DomainKey* last = first + count;
    auto less = [](DomainKey a, DomainKey b) { return (a & ~negated_domain) < (b & ~negated_domain); };
    for (DomainKey key : keys) {
        const DomainKey* found = std::lower_bound(first, last, key, less);
        if (found != last && (*found & ~negated_domain) == key)
            return (*found & negated_domain) == 0;
    }
    return !has_positive;
}

// Whether a hiding rule's exclusions name the page's host or one above it.
bool excluded_by(const Tables& tables, std::uint32_t begin, std::uint32_t count, const std::vector<DomainKey>& keys)
{
    const DomainKey* first = tables.domains.data() + begin;
    const DomainKey* last = first + count;
    for (DomainKey key : keys)
        if (std::binary_search(first, last, key))
            return true;
    return false;
}

// The pairs of adjacent characters a lower-case URL holds, a bit per pair
// (pairs may share one): a pattern with a pair the URL lacks cannot match,
// which a few look-ups in cache tell sooner than a search of the URL.
class CharPairs {
public:
    // Empty but for the pairs with '*' or '^', which a pattern's literal runs
    // do not hold: a pattern's every pair can then be looked at alike.
    void clear() { bits_ = wildcard_pairs(); }
    // As clear(), then the pairs of "https://" (`scheme` 8) or "http://" (7).
    void clear_after_scheme(std::size_t scheme)
    {
        static const Bits https = with_pairs("https://"), http = with_pairs("http://");
        bits_ = scheme == 8 ? https : scheme == 7 ? http : wildcard_pairs();
    }
    void set(std::uint32_t pair) { bits_[pair >> 6] |= 1ull << (pair & 63); }

    // The pairs of a lower-case text, on top of those already set.
    void add(std::string_view text)
    {
        for (std::size_t i = 1; i < text.size(); ++i)
            set(lower_char_pair(static_cast<unsigned char>(text[i - 1]), static_cast<unsigned char>(text[i])));
    }

    // Whether every pair in the literal runs of `pattern` (between '*' and
    // '^') may be there; `lower` when the pattern is lower-case.
    bool may_match(std::string_view pattern, bool lower) const
    {
        auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
        if (lower) {
            if (pattern.empty())
                return true;
            unsigned previous = p[0];
            for (std::size_t i = 1; i < pattern.size(); ++i) {
                unsigned c = p[i];
                if (!holds(lower_char_pair(static_cast<unsigned char>(previous), static_cast<unsigned char>(c))))
                    return false;
                previous = c;
            }
            return true;
        }
        for (std::size_t i = 1; i < pattern.size(); ++i)
            if (!holds(char_pair(p[i - 1], p[i])))
                return false;
        return true;
    }

    bool holds(std::uint32_t pair) const { return holds_pair(bits_, pair); }
    std::uint64_t* words() { return bits_.data(); }

private:
    using Bits = PairBits;

    static Bits with_pairs(std::string_view text)
    {
        CharPairs pairs;
        pairs.clear();
        pairs.add(text);
        return pairs.bits_;
    }

    Bits bits_{};
};

std::uint32_t token_of(std::string_view word)
{
    std::uint32_t hash = token_seed;
    for (unsigned char c : word)
        hash = token_step(hash, c);
    return token_final(hash);
}

// Per byte of a URL: its lower case, and token_flag for a token's characters.
constexpr unsigned token_flag = 0x100;
constexpr std::array<std::uint16_t, 256> url_chars = [] {
    std::array<std::uint16_t, 256> chars{};
    for (unsigned c = 0; c < 256; ++c) {
        unsigned lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        chars[c] = static_cast<std::uint16_t>(lower | (is_token_char(static_cast<unsigned char>(c)) ? token_flag : 0));
    }
    return chars;
}();

struct CheckBuffers {
    CharPairs pairs;         // of `lower`
    CharPairs source_pairs;  // of `source_lower` once the Request made it
    std::string lower;
    std::string storage;
    std::string source_storage;
    std::vector<std::uint32_t> tokens;
    HostFacts request_host;
    HostFacts source_host;
    std::string source_lower;
    std::vector<std::uint32_t> selected;
    std::vector<std::uint32_t> excepted;
    std::vector<std::uint32_t> keyed;
    std::vector<const TokenSlot*> slots;
};

CheckBuffers& buffers()
{
    thread_local CheckBuffers b;
    return b;
}

// One request being checked: the URL in both cases, its tokens, and what is
// known about the two hosts.
class Request {
public:
    // `type` is a bit of NetworkFilter::types, or 32 for none.
    Request(CheckBuffers& b, const Tables& tables, const RequestUrl& url, std::string_view source_url, unsigned type)
        : b_(b), url_(url), type_(type), type_bit_(type < 32 ? 1u << type : 0)
    {
        // One pass: the lower-case copy, its tokens and its pairs. All in
        // locals: the stores through char* would make the compiler reload
        // anything reached through members.
        // A lower-case web scheme, as nearly every URL starts, is taken whole.
        std::size_t size = url.text.size();
        b_.lower.resize(size);
        b_.tokens.clear();
        std::size_t scheme = url.text.starts_with("https://") ? 8 : url.text.starts_with("http://") ? 7 : 0;
        b_.pairs.clear_after_scheme(scheme);
        const auto* text = reinterpret_cast<const unsigned char*>(url.text.data());
        char* lower = b_.lower.data();
        std::uint64_t* bits = b_.pairs.words();
        std::uint32_t hash = token_seed;
        bool in_token = false;
        unsigned previous = 0;
        if (scheme != 0) {
            static const std::uint32_t https = token_of("https"), http = token_of("http");
            std::memcpy(lower, text, scheme);
            b_.tokens.push_back(scheme == 8 ? https : http);
            previous = '/';
        }
        for (std::size_t i = scheme; i < size; ++i) {
            unsigned entry = url_chars[text[i]];
            unsigned c = entry & 0xff;
            lower[i] = static_cast<char>(c);
            // The first byte of a URL without a web scheme pairs with 0, a
            // byte no pattern holds: a bit more to pass, never one less.
            std::uint32_t pair = lower_char_pair(static_cast<unsigned char>(previous), static_cast<unsigned char>(c));
            bits[pair >> 6] |= 1ull << (pair & 63);
            previous = c;
            if (entry & token_flag) {
                hash = token_step(hash, static_cast<unsigned char>(c));
                in_token = true;
            } else if (in_token) {
                b_.tokens.push_back(token_final(hash));
                hash = token_seed;
                in_token = false;
            }
        }
        if (in_token)
            b_.tokens.push_back(token_final(hash));
        b_.request_host.reset(url_.host(), tables);
        has_source_ = !source_url.empty() && split_request_url(source_url, b_.source_storage, source_);
        b_.source_host.reset(has_source_ ? source_.host() : std::string_view(), tables);
        if (has_source_ && b_.source_host.host() == b_.request_host.host())
            b_.request_host.follow(b_.source_host);
    }

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const std::vector<std::uint32_t>& tokens() const { return b_.tokens; }
    unsigned type() const { return type_; }
    std::vector<const TokenSlot*>& slots() { return b_.slots; }

    // The positions of `index`'s rules that name one of the hosts' domains,
    // ascending and each once, in the buffer `keyed`.
    const std::vector<std::uint32_t>& keyed(const DomainIndex& index)
    {
        std::vector<std::uint32_t>& out = b_.keyed;
        out.clear();
        // A host's keys are worked out only for an index that has rules.
        auto add = [&](const std::vector<KeyedRule>& rules, const Presence& presence, HostFacts& host) {
            if (rules.empty())
                return;
            for (DomainKey key : host.keys()) {
                if (!presence.may_hold(key))
                    continue;
                auto it = std::lower_bound(rules.begin(), rules.end(), key,
                                           [](const KeyedRule& a, DomainKey k) { return a.key < k; });
                for (; it != rules.end() && it->key == key; ++it)
                    out.push_back(it->at);
            }
        };
        add(index.by_source, index.source_keys, b_.source_host);
        add(index.by_target, index.target_keys, b_.request_host);
        if (out.size() > 1) {
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
        }
        return out;
    }

    // Whether a rule's domain= list lets the page's host through and its to=
    // list the request's.
    // A host's keys are worked out only when a list needs them.
    static bool lists_allow(const Tables& tables, const NetworkFilter& f, HostFacts& page, HostFacts& request)
    {
        if ((f.flags & has_domains) &&
            !domains_allow(tables, tables.options_of(f).domains_begin, tables.options_of(f).domains_count,
                           (f.flags & has_positive_domains) != 0, page.keys()))
            return false;
        return !(f.flags & has_to) ||
               domains_allow(tables, tables.options_of(f).to_begin, tables.options_of(f).to_count,
                             (f.flags & has_positive_to) != 0, request.keys());
    }

    // The checks most candidates fail, kept out of the call.
    bool matches(const Tables& tables, const NetworkFilter& f)
    {
        return (f.types & type_bit_) && (f.rare_pair == 0 || b_.pairs.holds(f.rare_pair - 1u)) &&
               (f.token_pair == 0 || b_.pairs.holds(f.token_pair - 1u)) && matches_rest(tables, f);
    }

    [[gnu::noinline]] bool matches_rest(const Tables& tables, const NetworkFilter& f)
    {
        bool party = (f.flags & (third_party | first_party)) != 0;
        bool wants_third = (f.flags & third_party) != 0;
        if (party) {
            if (!has_source_)
                return false;
            // Decided here only when no look-up is needed.
            if (int known = party_without_lookup(); known >= 0 && (known == 1) != wants_third)
                return false;
        }
        if (!lists_allow(tables, f, b_.source_host, b_.request_host))
            return false;
        if (!(f.flags & regex) && !b_.pairs.may_match(tables.text(f.pattern), !(f.flags & match_case)))
            return false;
        if (!pattern_matches(tables, f, url_, b_.lower))
            return false;
        // Last: it may take the public-suffix look-ups.
        return !party || is_third_party() == wants_third;
    }

    // 1 when the request goes to another site than its page's, 0 when to the
    // same, -1 when that takes a public-suffix look-up.
    int party_without_lookup()
    {
        if (third_party_ < 0) {
            std::string_view request = b_.request_host.host(), page = b_.source_host.host();
            // A site is a run of its host's last labels.
            if (request == page)
                third_party_ = 0;
            else if (last_label(request) != last_label(page))
                third_party_ = 1;
        }
        return third_party_;
    }

    bool is_third_party()
    {
        if (party_without_lookup() < 0)
            third_party_ = b_.request_host.site() != b_.source_host.site() ? 1 : 0;
        return third_party_ == 1;
    }

    // Whether a page exception matches the page itself: the page is the
    // request, so domain= and to= both name its host.
    bool matches_page(const Tables& tables, const NetworkFilter& f)
    {
        if (!has_source_)
            return false;
        if (!lists_allow(tables, f, b_.source_host, b_.source_host))
            return false;
        if (!has_source_lower_) {
            has_source_lower_ = true;
            b_.source_lower.assign(source_.text);
            for (char& c : b_.source_lower)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            b_.source_pairs.clear();
            b_.source_pairs.add(b_.source_lower);
        }
        if (!(f.flags & regex) && !b_.source_pairs.may_match(tables.text(f.pattern), !(f.flags & match_case)))
            return false;
        return pattern_matches(tables, f, source_, b_.source_lower);
    }

    static bool pattern_matches(const Tables& tables, const NetworkFilter& f, const RequestUrl& url,
                                std::string_view lower)
    {
        if (f.flags & regex) {
            LazyRegex& slot = tables.regexes[tables.options_of(f).regex_index];
            std::call_once(slot.once, [&] {
                auto flags = boost::regex::perl | ((f.flags & match_case) ? boost::regex::normal : boost::regex::icase);
                try {
                    slot.compiled = std::make_unique<boost::regex>(std::string(tables.text(f.pattern)), flags);
                } catch (const std::exception&) {
                }
                slot.literals = regex_required_literals(tables.text(f.pattern));
                slot.min_length = regex_min_length(tables.text(f.pattern));
                if (!(f.flags & match_case))
                    for (std::string& literal : slot.literals)
                        for (char& c : literal)
                            if (c >= 'A' && c <= 'Z')
                                c = static_cast<char>(c - 'A' + 'a');
            });
            if (!slot.compiled || url.text.size() < slot.min_length)
                return false;
            // A search costs far more than the look for what every match holds.
            std::string_view text = (f.flags & match_case) ? url.text : lower;
            for (const std::string& literal : slot.literals)
                if (text.find(literal) == std::string_view::npos)
                    return false;
            try {
                return boost::regex_search(url.text.begin(), url.text.end(), *slot.compiled);
            } catch (const std::exception&) {
                return false;  // too complex to decide: the rule does not match
            }
        }
        std::string_view text = (f.flags & match_case) ? url.text : lower;
        return match_pattern(tables.text(f.pattern), f.flags, text, url.host_begin, url.host_end);
    }

private:
    CheckBuffers& b_;
    const RequestUrl& url_;
    unsigned type_;
    std::uint32_t type_bit_;
    RequestUrl source_;
    bool has_source_ = false;
    bool has_source_lower_ = false;
    int third_party_ = -1;  // not yet known
};

const TokenSlot* find_slot(const TokenTable& table, std::uint32_t token)
{
    if (table.slots.empty())
        return nullptr;
    auto mask = static_cast<std::uint32_t>(table.slots.size() - 1);
    for (std::uint32_t at = token & mask;; at = (at + 1) & mask) {
        const TokenSlot& slot = table.slots[at];
        if (slot.token == token)
            return &slot;
        if (slot.token == 0)
            return nullptr;
    }
}

// Calls `visit` with each rule of the table without a token, in their order
// (those naming domains only when one names a host), until it returns true.
template <class Visit>
bool visit_fallback(const TokenTable& table, Request& r, Visit& visit)
{
    static const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t>& unkeyed =
        r.type() < table.unkeyed_by_type.size() ? table.unkeyed_by_type[r.type()] : none;
    const std::vector<std::uint32_t>& keyed = r.keyed(table.fallback_index);
    auto a = unkeyed.begin();
    auto b = keyed.begin();
    while (a != unkeyed.end() || b != keyed.end()) {
        std::uint32_t at = (b == keyed.end() || (a != unkeyed.end() && *a < *b)) ? *a++ : *b++;
        if (visit(table.fallback[at]))
            return true;
    }
    return false;
}

// Calls `visit` with each rule of the table that may match the request, until
// it returns true: first the rules without a token, then those its tokens
// reach.
template <class Visit>
bool visit_candidates(const Tables& tables, const TokenTable& table, Request& r, Visit&& visit)
{
    // The token slots first, their rules fetched while the rules without a
    // token are tried.
    std::vector<const TokenSlot*>& slots = r.slots();
    slots.clear();
    for (std::uint32_t token : r.tokens()) {
        if (!table.tokens.may_hold(token))
            continue;
        if (const TokenSlot* slot = find_slot(table, token)) {
            slots.push_back(slot);
            __builtin_prefetch(&tables.filters[slot->begin]);
        }
    }
    if (visit_fallback(table, r, visit))
        return true;
    for (const TokenSlot* slot : slots)
        for (std::uint32_t i = 0; i < slot->count; ++i)
            if (visit(slot->begin + i))
                return true;
    return false;
}

// Calls `visit` with each of `rules` that may match the request's page, until
// it returns true.
template <class Visit>
bool visit_page_exceptions(const Tables& tables, const Tables::PageRules& rules, Request& r, Visit&& visit)
{
    for (std::uint32_t at : rules.index.unkeyed)
        if (visit(tables.filters[rules.ids[at]]))
            return true;
    for (std::uint32_t at : r.keyed(rules.index))
        if (visit(tables.filters[rules.ids[at]]))
            return true;
    return false;
}

}  // namespace

std::string AdblockError::message() const
{
    switch (kind) {
    case Kind::header:
        return "invalid adblock cache header";
    case Kind::resource_cache:
        return "invalid adblock resource cache: " + detail;
    case Kind::compiled_cache:
        return "invalid compiled adblock cache: " + detail;
    }
    return "invalid adblock cache header";
}

AdblockEngine::AdblockEngine(std::unique_ptr<Tables> tables) : tables_(std::move(tables)) {}
AdblockEngine::AdblockEngine(AdblockEngine&&) noexcept = default;
AdblockEngine& AdblockEngine::operator=(AdblockEngine&&) noexcept = default;
AdblockEngine::~AdblockEngine() = default;

AdblockEngine AdblockEngine::from_lists(std::span<const FilterList> lists)
{
    std::vector<std::string_view> texts;
    for (const FilterList& list : lists)
        texts.push_back(list.text);
    return AdblockEngine(compile(parse_lists(texts)));
}

std::vector<std::string_view> AdblockEngine::selectors() const
{
    std::vector<std::string_view> all;
    all.reserve(tables_->selectors.size());
    for (Text selector : tables_->selectors)
        all.push_back(tables_->text(selector));
    return all;
}

void AdblockEngine::use_resources(nlohmann::json resources)
{
    tables_->resources = std::move(resources);
}

const nlohmann::json& AdblockEngine::resources() const
{
    return tables_->resources;
}

Decision AdblockEngine::check(const RequestInfo& request) const
{
    if (request.resource_type == ResourceType::Document)
        return {};
    CheckBuffers& b = buffers();
    RequestUrl url;
    if (!split_request_url(request.url, b.storage, url))
        return {};
    const Tables& tables = *tables_;
    Request r(b, tables, url, request.source_url, static_cast<unsigned>(request.resource_type));

    const NetworkFilter* blocking = nullptr;
    const NetworkFilter* important_match = nullptr;
    visit_candidates(tables, tables.blocking, r, [&](std::uint32_t id) {
        const NetworkFilter& f = tables.filters[id];
        // Once a rule blocks, only an important one can change the answer.
        if (blocking != nullptr && !(f.flags & important))
            return false;
        if (!r.matches(tables, f))
            return false;
        if (f.flags & important) {
            important_match = &f;
            return true;
        }
        if (blocking == nullptr)
            blocking = &f;
        return false;
    });
    Decision decision;
    if (important_match != nullptr) {
        decision.blocked = true;
        decision.important = true;
        decision.filter = std::string(tables.text(important_match->rule));
        return decision;
    }
    if (blocking == nullptr)
        return decision;
    decision.filter = std::string(tables.text(blocking->rule));
    bool excepted = visit_candidates(tables, tables.exceptions, r, [&](std::uint32_t id) {
        const NetworkFilter& f = tables.filters[id];
        return r.matches(tables, f);
    });
    if (!excepted)
        excepted = visit_page_exceptions(tables, tables.document_exceptions, r,
                                         [&](const NetworkFilter& f) { return r.matches_page(tables, f); });
    decision.blocked = !excepted;
    return decision;
}

std::string AdblockEngine::cosmetic(std::string_view url) const
{
    CheckBuffers& b = buffers();
    RequestUrl page;
    if (!split_request_url(url, b.storage, page))
        return {};
    const Tables& tables = *tables_;
    // The page is its own source: page exceptions match on it.
    std::string page_text(page.text);
    Request r(b, tables, page, page_text, 32);
    std::uint32_t off = 0;
    visit_page_exceptions(tables, tables.hiding_exceptions, r, [&](const NetworkFilter& f) {
        if (r.matches_page(tables, f))
            off |= tables.options_of(f).page;
        return false;
    });
    if (off & page_elemhide)
        return {};
    const std::vector<DomainKey>& keys = b.request_host.keys();
    b.selected.clear();
    b.excepted.clear();
    if (!(off & page_specifichide)) {
        for (DomainKey key : keys) {
            auto range = std::equal_range(tables.host_rules.begin(), tables.host_rules.end(), HostRule{key},
                                          [](const HostRule& a, const HostRule& c) { return a.key < c.key; });
            for (auto it = range.first; it != range.second; ++it) {
                if (excluded_by(tables, it->excluded_begin, it->excluded_count, keys))
                    continue;
                (it->exception ? b.excepted : b.selected).push_back(it->selector);
            }
        }
    }
    if (!(off & page_generichide))
        for (const GenericRule& rule : tables.generic_rules)
            if (!excluded_by(tables, rule.excluded_begin, rule.excluded_count, keys))
                b.selected.push_back(rule.selector);
    std::sort(b.selected.begin(), b.selected.end());
    b.selected.erase(std::unique(b.selected.begin(), b.selected.end()), b.selected.end());
    std::sort(b.excepted.begin(), b.excepted.end());
    std::string css;
    for (std::uint32_t id : b.selected) {
        if (std::binary_search(b.excepted.begin(), b.excepted.end(), id))
            continue;
        if (!css.empty())
            css.append(", ");
        css.append(tables.text(tables.selectors[id]));
    }
    if (!css.empty())
        css.append(hiding_suffix);
    return css;
}

}  // namespace tavelin::adblock
