// Building the tables from parsed rules: the text pool, the network rules
// indexed under their rarest whole token, and the hiding rules by host.

#include "core/adblock/compile.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/adblock/engine.h"
#include "core/adblock/pattern.h"

namespace tavelin::adblock::detail {

namespace {

class PoolWriter {
public:
    explicit PoolWriter(std::string& pool) : pool_(pool) {}

    Text add(std::string_view text)
    {
        Text t{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(text.size())};
        pool_.append(text);
        return t;
    }

    // A text that lies inside one added before: no second copy.
    Text inside(Text outer, std::size_t offset, std::size_t length)
    {
        return Text{static_cast<std::uint32_t>(outer.offset + offset), static_cast<std::uint32_t>(length)};
    }

private:
    std::string& pool_;
};

// The lower-case token hash of the run of token characters at `i`, which
// moves past it.
std::uint32_t hash_run(std::string_view text, std::size_t& i)
{
    std::uint32_t hash = token_seed;
    for (; i < text.size() && is_token_char(static_cast<unsigned char>(text[i])); ++i) {
        char c = text[i];
        hash = token_step(hash, static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return hash;
}

// The tokens of a pattern that are whole in every URL it matches: bounded on
// both sides by a literal non-token character, an anchor or '^'.
std::vector<std::uint32_t> pattern_tokens(std::string_view pattern, std::uint32_t flags)
{
    std::vector<std::uint32_t> tokens;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (!is_token_char(static_cast<unsigned char>(pattern[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        std::uint32_t hash = hash_run(pattern, i);
        bool left_whole = start == 0 ? (flags & (left_anchor | hostname_anchor)) != 0 : pattern[start - 1] != '*';
        bool right_whole = i == pattern.size() ? (flags & right_anchor) != 0 : pattern[i] != '*';
        if (left_whole && right_whole)
            tokens.push_back(token_final(hash));
    }
    return tokens;
}

// Literal runs of a regex that any match must hold as whole tokens: only for
// expressions without alternation, outside groups and classes, between
// literal non-token characters and not followed by a quantifier.
std::vector<std::uint32_t> regex_tokens(std::string_view re)
{
    std::vector<std::uint32_t> tokens;
    if (re.find('|') != std::string_view::npos)
        return tokens;
    int depth = 0;
    bool in_class = false;
    bool left_ok = false;  // the character before the run is a literal non-token one
    std::size_t i = 0;
    while (i < re.size()) {
        char c = re[i];
        if (c == '\\') {
            bool literal_separator = i + 1 < re.size() && !is_token_char(static_cast<unsigned char>(re[i + 1]));
            left_ok = !in_class && depth == 0 && literal_separator;
            i += 2;
            continue;
        }
        if (in_class) {
            in_class = c != ']';
            ++i;
            left_ok = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            left_ok = false;
            ++i;
            continue;
        }
        if (c == '(' || c == ')') {
            depth += c == '(' ? 1 : -1;
            left_ok = false;
            ++i;
            continue;
        }
        if (!is_token_char(static_cast<unsigned char>(c))) {
            left_ok = depth == 0 && std::string_view(".*+?{}^$").find(c) == std::string_view::npos;
            ++i;
            continue;
        }
        std::size_t start = i;
        std::uint32_t hash = hash_run(re, i);
        bool right_ok = false;
        if (i + 1 < re.size() && re[i] == '\\')
            right_ok = !is_token_char(static_cast<unsigned char>(re[i + 1])) &&
                       (i + 2 >= re.size() || std::string_view("*+?{").find(re[i + 2]) == std::string_view::npos);
        else if (i < re.size())
            right_ok = std::string_view(".*+?{}()[]^$\\").find(re[i]) == std::string_view::npos &&
                       (i + 1 >= re.size() || std::string_view("*+?{").find(re[i + 1]) == std::string_view::npos);
        if (depth == 0 && left_ok && right_ok && start < i)
            tokens.push_back(token_final(hash));
        left_ok = false;
    }
    return tokens;
}

std::uint32_t table_size_for(std::size_t keys)
{
    std::uint32_t size = 1;
    while (size * 3 < keys * 4)
        size <<= 1;
    return size;
}

TokenTable build_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries)
{
    // entries: (token or 0 for none, filter id), in rule order
    TokenTable table;
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_token;
    for (auto [token, id] : entries) {
        if (token == 0)
            table.fallback.push_back(id);
        else
            by_token[token].push_back(id);
    }
    if (by_token.empty())
        return table;
    table.slots.resize(table_size_for(by_token.size()));
    std::uint32_t mask = static_cast<std::uint32_t>(table.slots.size() - 1);
    for (auto& [token, ids] : by_token) {
        std::uint32_t at = token & mask;
        while (table.slots[at].token != 0)
            at = (at + 1) & mask;
        // compile_network numbers a token's rules one after another.
        table.slots[at] = TokenSlot{token, ids.front(), static_cast<std::uint32_t>(ids.size())};
    }
    return table;
}

std::pair<std::uint32_t, std::uint32_t> add_domains(std::vector<DomainKey>& keys,
                                                    const std::vector<DomainEntry>& entries)
{
    auto begin = static_cast<std::uint32_t>(keys.size());
    std::vector<DomainKey> own;
    for (const DomainEntry& entry : entries)
        own.push_back(domain_key(entry.name) | (entry.negated ? negated_domain : 0));
    // Sorted by name hash, so a look-up can search.
    std::sort(own.begin(), own.end(),
              [](DomainKey a, DomainKey b) { return (a & ~negated_domain) < (b & ~negated_domain); });
    keys.insert(keys.end(), own.begin(), own.end());
    return {begin, static_cast<std::uint32_t>(own.size())};
}

static_assert(static_cast<unsigned>(ResourceType::Other) < 16, "NetworkFilter::types holds a bit per type");

// 1 + a pair, or 0 for none.
struct ScreenPairs {
    std::uint16_t rare = 0;
    std::uint16_t in_token = 0;
};

// Each rule's screening pairs, by rule: the rarest of its pairs in all the
// lists, and the rarest other one among the rules of its token, which
// `same_token` tells for two rules; `order` lists the rules a token at a time.
// A pair a check presets is never chosen.
template <class SameToken>
std::vector<ScreenPairs> screen_pairs(const std::vector<std::uint32_t>& order,
                                      const std::vector<std::vector<std::uint32_t>>& pairs,
                                      const std::vector<std::uint32_t>& frequency, SameToken same_token)
{
    const PairBits& preset = wildcard_pairs();
    std::vector<ScreenPairs> screens(pairs.size());
    std::vector<std::uint32_t> in_token(char_pairs);  // how many rules of the token hold each pair
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin + 1;
        while (end < order.size() && same_token(order[begin], order[end]))
            ++end;
        for (std::size_t k = begin; k < end; ++k)
            for (std::uint32_t pair : pairs[order[k]])
                ++in_token[pair];
        for (std::size_t k = begin; k < end; ++k) {
            const std::vector<std::uint32_t>& own = pairs[order[k]];
            std::uint32_t rare = 0;
            for (std::uint32_t pair : own)
                if (!holds_pair(preset, pair) && (rare == 0 || frequency[pair] < frequency[rare - 1]))
                    rare = pair + 1;
            auto fewer = [&](std::uint32_t pair, std::uint32_t than) {
                return in_token[pair] != in_token[than] ? in_token[pair] < in_token[than]
                                                        : frequency[pair] < frequency[than];
            };
            std::uint32_t second = 0;
            for (std::uint32_t pair : own)
                if (pair + 1 != rare && !holds_pair(preset, pair) && (second == 0 || fewer(pair, second - 1)))
                    second = pair + 1;
            screens[order[k]] = ScreenPairs{static_cast<std::uint16_t>(rare), static_cast<std::uint16_t>(second)};
        }
        for (std::size_t k = begin; k < end; ++k)
            for (std::uint32_t pair : pairs[order[k]])
                in_token[pair] = 0;
        begin = end;
    }
    return screens;
}

void compile_network(ParsedLists& parsed, Tables& tables, PoolWriter& pool)
{
    tables.options.assign(1, FilterOptions{});
    std::vector<std::vector<std::uint32_t>> candidates(parsed.network.size());
    std::unordered_map<std::uint32_t, std::uint32_t> frequency;
    for (std::size_t i = 0; i < parsed.network.size(); ++i) {
        const NetworkRule& rule = parsed.network[i];
        candidates[i] = (rule.flags & regex) ? regex_tokens(rule.pattern) : pattern_tokens(rule.pattern, rule.flags);
        std::sort(candidates[i].begin(), candidates[i].end());
        candidates[i].erase(std::unique(candidates[i].begin(), candidates[i].end()), candidates[i].end());
        for (std::uint32_t token : candidates[i])
            ++frequency[token];
    }
    // Each rule's table (0 blocking, 1 exceptions, 2 none: a page rule only)
    // and token. Rules are numbered table by table, token by token, in list
    // order within each: the rules a look-up reaches lie side by side, as do
    // their texts, and a check reads them as they are stored.
    std::vector<std::uint32_t> tokens(parsed.network.size());
    std::vector<std::uint8_t> table_of(parsed.network.size());
    std::vector<std::uint32_t> order(parsed.network.size());
    for (std::size_t i = 0; i < parsed.network.size(); ++i) {
        const NetworkRule& rule = parsed.network[i];
        std::uint32_t token = 0;
        for (std::uint32_t candidate : candidates[i])
            if (token == 0 || frequency[candidate] < frequency[token])
                token = candidate;
        tokens[i] = token;
        std::uint32_t request_types = rule.types & ~(1u << static_cast<unsigned>(ResourceType::Document));
        table_of[i] = request_types == 0 ? 2 : (rule.flags & exception) ? 1 : 0;
        order[i] = static_cast<std::uint32_t>(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return table_of[a] != table_of[b] ? table_of[a] < table_of[b] : tokens[a] < tokens[b];
    });
    // Each pattern's pairs of characters, and how many patterns hold each.
    auto pairs_of = [](const NetworkRule& rule) {
        std::vector<std::uint32_t> pairs;
        if (rule.flags & regex)
            return pairs;
        const std::string& p = rule.pattern;
        for (std::size_t k = 1; k < p.size(); ++k)
            if (p[k - 1] != '*' && p[k - 1] != '^' && p[k] != '*' && p[k] != '^')
                pairs.push_back(char_pair(static_cast<unsigned char>(p[k - 1]), static_cast<unsigned char>(p[k])));
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        return pairs;
    };
    std::vector<std::vector<std::uint32_t>> pairs(parsed.network.size());
    std::vector<std::uint32_t> pair_frequency(char_pairs);
    for (std::size_t i = 0; i < parsed.network.size(); ++i) {
        pairs[i] = pairs_of(parsed.network[i]);
        for (std::uint32_t pair : pairs[i])
            ++pair_frequency[pair];
    }
    std::vector<ScreenPairs> screens = screen_pairs(
        order, pairs, pair_frequency,
        [&](std::uint32_t a, std::uint32_t b) { return table_of[a] == table_of[b] && tokens[a] == tokens[b]; });
    std::vector<std::uint32_t> id_of(parsed.network.size());
    for (std::size_t at = 0; at < order.size(); ++at)
        id_of[order[at]] = static_cast<std::uint32_t>(at);
    tables.filters.resize(parsed.network.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocking, exceptions;
    for (std::uint32_t i : order) {
        NetworkRule& rule = parsed.network[i];
        NetworkFilter filter;
        filter.rule = pool.add(rule.rule);
        // The pattern usually stands in the rule's text as it is.
        std::size_t at = (rule.flags & regex) ? std::string::npos : rule.rule.find(rule.pattern);
        filter.pattern = at != std::string::npos ? pool.inside(filter.rule, at, rule.pattern.size())
                                                 : pool.add(rule.pattern);
        filter.flags = static_cast<std::uint16_t>(rule.flags);
        filter.types = static_cast<std::uint16_t>(rule.types);
        filter.rare_pair = screens[i].rare;
        filter.token_pair = screens[i].in_token;
        FilterOptions options;
        options.page = rule.page;
        if (!rule.domains.empty())
            std::tie(options.domains_begin, options.domains_count) = add_domains(tables.domains, rule.domains);
        if (!rule.to.empty())
            std::tie(options.to_begin, options.to_count) = add_domains(tables.domains, rule.to);
        if (rule.flags & regex) {
            options.regex_index = static_cast<std::uint32_t>(tables.regex_texts.size());
            tables.regex_texts.push_back(filter.pattern);
        }
        if (!options.empty()) {
            filter.options = static_cast<std::uint32_t>(tables.options.size());
            tables.options.push_back(options);
        }
        std::uint32_t id = id_of[i];
        tables.filters[id] = filter;
        if (table_of[i] != 2)
            (table_of[i] == 1 ? exceptions : blocking).emplace_back(tokens[i], id);
    }
    for (std::size_t i = 0; i < parsed.network.size(); ++i)
        if ((parsed.network[i].flags & exception) && parsed.network[i].page != 0)
            tables.page_exceptions.push_back(id_of[i]);
    tables.blocking = build_table(blocking);
    tables.exceptions = build_table(exceptions);
}

void compile_hiding(ParsedLists& parsed, Tables& tables, PoolWriter& pool)
{
    std::unordered_set<std::string> everywhere_excepted;
    for (const HidingRule& rule : parsed.hiding)
        if (rule.exception && rule.hosts.empty() && rule.excluded.empty())
            everywhere_excepted.insert(rule.selector);
    std::vector<std::string> names;
    for (const HidingRule& rule : parsed.hiding)
        if (!everywhere_excepted.contains(rule.selector))
            names.push_back(rule.selector);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::unordered_map<std::string_view, std::uint32_t> ids;
    for (const std::string& name : names) {
        ids.emplace(name, static_cast<std::uint32_t>(tables.selectors.size()));
        tables.selectors.push_back(pool.add(name));
    }
    std::vector<GenericRule> generic;
    for (const HidingRule& rule : parsed.hiding) {
        auto found = ids.find(rule.selector);
        if (found == ids.end())
            continue;
        std::vector<DomainEntry> excluded;
        for (const std::string& host : rule.excluded)
            excluded.push_back(DomainEntry{host, false});
        auto [excluded_begin, excluded_count] = add_domains(tables.domains, excluded);
        if (rule.hosts.empty()) {
            if (!rule.exception)
                generic.push_back(GenericRule{found->second, excluded_begin, excluded_count});
            continue;
        }
        for (const std::string& host : rule.hosts)
            tables.host_rules.push_back(
                HostRule{domain_key(host), found->second, rule.exception ? 1u : 0u, excluded_begin, excluded_count});
    }
    std::stable_sort(tables.host_rules.begin(), tables.host_rules.end(),
                     [](const HostRule& a, const HostRule& b) { return a.key < b.key; });
    std::stable_sort(generic.begin(), generic.end(),
                     [](const GenericRule& a, const GenericRule& b) { return a.selector < b.selector; });
    tables.generic_rules = std::move(generic);
}

// The host a "||host^" or "||host/" pattern names: such a rule matches a page
// only where the host is the page's or one above it, so its name is among the
// page's keys. Empty for anything else (and for addresses, whose keys are the
// whole host alone).
std::string_view anchored_host(const Tables& tables, const NetworkFilter& f)
{
    if (!(f.flags & hostname_anchor) || (f.flags & (regex | match_case)))
        return {};
    std::string_view pattern = tables.text(f.pattern);
    std::size_t end = pattern.find_first_of("^/*");
    if (end == std::string_view::npos || end == 0 || pattern[end] == '*')
        return {};
    std::string_view host = pattern.substr(0, end);
    if (host.back() == '.' || host.find_first_not_of("0123456789.") == std::string_view::npos)
        return {};
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return {};
    return host;
}

// Files each rule of `list` under the names its domain= list allows, else
// under those of its to= list (under the source's keys when `page`: a page
// rule's to= names the page), else, for a page rule, under the host its
// pattern names, else as unkeyed.
DomainIndex index_by_domain(const Tables& tables, const std::vector<std::uint32_t>& list, bool page)
{
    DomainIndex index;
    auto file = [&](std::vector<KeyedRule>& into, std::uint32_t begin, std::uint32_t count, std::uint32_t at) {
        for (std::uint32_t i = begin; i < begin + count; ++i)
            if (!(tables.domains[i] & negated_domain))
                into.push_back(KeyedRule{tables.domains[i], at});
    };
    std::vector<std::uint32_t> by_target;  // positions
    for (std::uint32_t at = 0; at < list.size(); ++at) {
        const NetworkFilter& f = tables.filters[list[at]];
        const FilterOptions& o = tables.options_of(f);
        if (f.flags & has_positive_domains)
            file(index.by_source, o.domains_begin, o.domains_count, at);
        else if ((f.flags & has_positive_to) && page)
            file(index.by_source, o.to_begin, o.to_count, at);
        else if (f.flags & has_positive_to)
            by_target.push_back(at);
        else if (std::string_view host = page ? anchored_host(tables, f) : std::string_view(); !host.empty())
            index.by_source.push_back(KeyedRule{domain_key(host), at});
        else
            index.unkeyed.push_back(at);
    }
    // A few such rules cost less tried with the unkeyed ones than the keys of
    // every request's host, which a look-up by target takes.
    constexpr std::size_t few_by_target = 32;
    if (by_target.size() < few_by_target) {
        index.unkeyed.insert(index.unkeyed.end(), by_target.begin(), by_target.end());
        std::sort(index.unkeyed.begin(), index.unkeyed.end());
    } else {
        for (std::uint32_t at : by_target) {
            const FilterOptions& o = tables.options_of(tables.filters[list[at]]);
            file(index.by_target, o.to_begin, o.to_count, at);
        }
    }
    auto order = [](const KeyedRule& a, const KeyedRule& b) { return a.key != b.key ? a.key < b.key : a.at < b.at; };
    std::sort(index.by_source.begin(), index.by_source.end(), order);
    std::sort(index.by_target.begin(), index.by_target.end(), order);
    for (auto [rules, presence] :
         {std::pair{&index.by_source, &index.source_keys}, std::pair{&index.by_target, &index.target_keys}}) {
        presence->reset(rules->size(), 16);
        for (const KeyedRule& rule : *rules)
            presence->add(rule.key);
    }
    return index;
}

// A rule of no type bit's list cannot match a request of that type.
void split_unkeyed_by_type(const Tables& tables, TokenTable& table)
{
    table.unkeyed_by_type.assign(32, {});
    for (std::uint32_t at : table.fallback_index.unkeyed)
        for (unsigned type = 0; type < 32; ++type)
            if (tables.filters[table.fallback[at]].types & (1u << type))
                table.unkeyed_by_type[type].push_back(at);
    while (!table.unkeyed_by_type.empty() && table.unkeyed_by_type.back().empty())
        table.unkeyed_by_type.pop_back();
}

void note_tokens(TokenTable& table)
{
    table.tokens.reset(table.slots.size());
    for (const TokenSlot& slot : table.slots)
        if (slot.token != 0)
            table.tokens.add(slot.token);
}

}  // namespace

void Tables::complete()
{
    regexes = std::make_unique<LazyRegex[]>(regex_texts.size());
    entity_keys.clear();
    for (DomainKey key : domains)
        if (key & entity_domain)
            entity_keys.push_back(key & ~negated_domain);
    for (const HostRule& rule : host_rules)
        if (rule.key & entity_domain)
            entity_keys.push_back(rule.key);
    std::sort(entity_keys.begin(), entity_keys.end());
    entity_keys.erase(std::unique(entity_keys.begin(), entity_keys.end()), entity_keys.end());
    // Most hosts form no entity's key: a sparse filter answers them at once.
    entities.reset(entity_keys.size(), 16);
    for (DomainKey key : entity_keys)
        entities.add(key);
    blocking.fallback_index = index_by_domain(*this, blocking.fallback, false);
    exceptions.fallback_index = index_by_domain(*this, exceptions.fallback, false);
    split_unkeyed_by_type(*this, blocking);
    split_unkeyed_by_type(*this, exceptions);
    note_tokens(blocking);
    note_tokens(exceptions);
    for (auto [rules, bits] : {std::pair{&document_exceptions, +page_document},
                               std::pair{&hiding_exceptions, page_elemhide | page_generichide | page_specifichide}}) {
        rules->ids.clear();
        for (std::uint32_t id : page_exceptions)
            if (options_of(filters[id]).page & bits)
                rules->ids.push_back(id);
        rules->index = index_by_domain(*this, rules->ids, true);
    }
}

std::unique_ptr<Tables> compile(ParsedLists parsed)
{
    auto tables = std::make_unique<Tables>();
    PoolWriter pool(tables->pool);
    compile_network(parsed, *tables, pool);
    compile_hiding(parsed, *tables, pool);
    tables->complete();
    return tables;
}

}  // namespace tavelin::adblock::detail
