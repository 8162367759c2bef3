#pragma once
// Reading filter-list text into rules: network rules with their options and
// hiding rules with their hosts, after the lists' "!#if" blocks are evaluated.
// A rule that cannot apply here, or that we cannot read, is left out whole:
// it never blocks or hides more than it says. Internal to core/adblock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::adblock::detail {

struct DomainEntry {
    std::string name;  // lower-case; "example.*" for an entity
    bool negated = false;
};

struct NetworkRule {
    std::string rule;                  // as written
    std::string pattern;               // without anchors; lower-case unless match-case
    std::uint32_t flags = 0;           // NetworkFlag bits
    std::uint32_t types = 0;           // ResourceType bits
    std::uint32_t page = 0;            // PageFlag bits
    std::vector<DomainEntry> domains;  // domain= / from=
    std::vector<DomainEntry> to;       // to= / denyallow= (negated)
};

struct HidingRule {
    std::string selector;
    bool exception = false;             // #@#
    std::vector<std::string> hosts;     // empty: generic
    std::vector<std::string> excluded;  // ~host
};

struct ParsedLists {
    std::vector<NetworkRule> network;
    std::vector<HidingRule> hiding;
};

// Every rule of the lists in order, "!#if" evaluated, $badfilter applied.
[[nodiscard]] ParsedLists parse_lists(const std::vector<std::string_view>& texts);

// Whether a "!#if" expression holds here (a desktop Chromium that is not the
// extension itself): env_chromium and cap_user_stylesheet hold, every other
// token does not. Operators: !, &&, ||, parentheses.
[[nodiscard]] bool preprocessor_condition(std::string_view expression);

// All bits of the request types a rule without type options applies to.
std::uint32_t all_request_types();

}  // namespace tavelin::adblock::detail
