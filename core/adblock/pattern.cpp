/*
 * Tests URL text against a pattern, and derives from a regex's source what every match must
 * contain and how short a match can be. match_pattern cuts the pattern at its first '*', places
 * the first segment as the anchor flags demand, and passes the position after it to match_rest,
 * which places the later segments from left to right. The two regex functions are separate
 * scanners that never run the regex: where they give up on its syntax, they return the answer that
 * promises nothing, an empty list or 0. No state outlives a call.
 */
#include "core/adblock/pattern.h"

#include "core/adblock/tables.h"

namespace tavelin::adblock::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Where `segment` ends when it matches at `at`, or npos.
std::size_t match_at(std::string_view segment, std::string_view text, std::size_t at)
{
    for (char c : segment) {
        // At the end of the text '^' consumes nothing, so "ads.test^" matches a text ending in
        // "ads.test" and the returned position is text.size(). A literal after such a '^' still
        // fails, as no character is left for it.
        if (c == '^') {
            if (at == text.size())
                continue;  // the end of the URL counts as a separator
            if (!is_separator(static_cast<unsigned char>(text[at])))
                return npos;
            ++at;
        } else {
            if (at >= text.size() || text[at] != c)
                return npos;
            ++at;
        }
    }
    return at;
}

// The leftmost match of `segment` at or after `from`: its start and end.
bool find_segment(std::string_view segment, std::string_view text, std::size_t from, std::size_t& start,
                  std::size_t& end)
{
    // Without '^' a match is exactly as long as the segment, so a plain search finds both ends.
    // With '^' the match may be shorter at the end of the text, so match_at has to report where it
    // stops.
    if (segment.find('^') == npos) {
        std::size_t at = text.find(segment, from);
        if (at == npos)
            return false;
        start = at;
        end = at + segment.size();
        return true;
    }
    // The bound includes text.size(), because a segment of just "^" matches there with an empty
    // span.
    for (std::size_t at = from; at <= text.size(); ++at) {
        if (std::size_t stop = match_at(segment, text, at); stop != npos) {
            start = at;
            end = stop;
            return true;
        }
    }
    return false;
}

// Matches the segments after the first, from `at`.
bool match_rest(std::string_view rest, bool right_anchored, std::string_view text, std::size_t at)
{
    while (true) {
        // Each segment but the last takes its leftmost place, which leaves the most text for those
        // after it, so no backtracking is needed. For "b*d" on "abcbd" from 1, "b" ends at 2 and
        // "d" is then found at 4.
        std::size_t star = rest.find('*');
        std::string_view segment = rest.substr(0, star);
        bool last = star == npos;
        if (last) {
            std::size_t start = 0, end = 0;
            if (!right_anchored)
                return segment.empty() || find_segment(segment, text, at, start, end);
            // The leftmost match will not do here, since the segment has to end where the text
            // ends: "ad" in "/ad/ad" first matches at 1 and stops at 3, while the match from 4
            // reaches 6.
            for (std::size_t from = at; from <= text.size(); ++from)
                if (match_at(segment, text, from) == text.size())
                    return true;
            return false;
        }
        // An empty segment skips the search, so `end` must start at the current position to leave
        // it unchanged.
        std::size_t start = 0, end = at;
        if (!segment.empty() && !find_segment(segment, text, at, start, end))
            return false;
        at = end;
        rest = rest.substr(star + 1);
    }
}

}  // namespace

bool match_pattern(std::string_view pattern, std::uint32_t flags, std::string_view text, std::size_t host_begin,
                   std::size_t host_end)
{
    bool right = (flags & right_anchor) != 0;
    std::size_t star = pattern.find('*');
    std::string_view first = pattern.substr(0, star);
    std::string_view rest = star == npos ? std::string_view() : pattern.substr(star + 1);
    // `rest` is empty both without a '*' and with one at the very end, so this flag tells them
    // apart: with a right anchor, "ad" must end the text but "ad*" may be followed by anything.
    bool only_first = star == npos;
    auto finish = [&](std::size_t end) {
        if (only_first)
            return !right || end == text.size();
        return match_rest(rest, right, text, end);
    };
    if ((flags & hostname_anchor) && !first.empty()) {
        for (std::size_t at = host_begin; at < host_end; ++at) {
            if (at != host_begin && text[at - 1] != '.')
                continue;
            if (std::size_t end = match_at(first, text, at); end != npos && finish(end))
                return true;
        }
        return false;
    }
    if (flags & left_anchor) {
        std::size_t end = match_at(first, text, 0);
        return end != npos && finish(end);
    }
    // Either the pattern is empty and matches whatever the text is, or it began with '*' and the
    // rest may start anywhere. "||*ad" ends up here too, as there is no first segment to hold to a
    // label.
    if (first.empty())
        return only_first || match_rest(rest, right, text, 0);
    // As in match_rest, a leftmost match may stop short of the end, so each start is tried until
    // one reaches it.
    if (only_first && right) {
        for (std::size_t at = 0; at <= text.size(); ++at)
            if (match_at(first, text, at) == text.size())
                return true;
        return false;
    }
    // Unanchored: the leftmost match of the first segment is enough, since
    // every later one leaves less room for the rest.
    std::size_t start = 0, end = 0;
    return find_segment(first, text, 0, start, end) && finish(end);
}

// Grows a run while characters are certain to stand side by side and closes it at anything else:
// in "abcx{2}yz" the 'x' closes "abc", the bounds are jumped over and "yz" follows. A literal that
// some match lacks would make a caller miss that match, so doubt about the whole regex gives an
// empty list.
std::vector<std::string> regex_required_literals(std::string_view re)
{
    for (std::size_t at = re.find("(?"); at != npos; at = re.find("(?", at + 2))
        if (at + 2 >= re.size() || std::string_view(":=!<").find(re[at + 2]) == npos)
            return {};  // an inline flag may change how the rest matches
    if (re.find("\\Q") != npos)
        return {};
    std::vector<std::string> runs;
    std::string run;
    auto end_run = [&] {
        if (run.size() >= 2 && std::string_view("https://").find(run) == npos)
            runs.push_back(run);
        run.clear();
    };
    int depth = 0;
    for (std::size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        char literal = 0;
        if (c == '\\') {
            if (i + 1 >= re.size())
                return {};
            char next = re[++i];
            if (is_token_char(static_cast<unsigned char>(next)) || next == '_') {
                end_run();  // a class, an anchor, a back reference or a code
                continue;
            }
            literal = next;
        } else if (c == '[') {
            end_run();
            std::size_t j = i + 1;
            if (j < re.size() && re[j] == '^')
                ++j;
            // A ']' right after "[" or "[^" is a member of the class, not its end.
            if (j < re.size() && re[j] == ']')
                ++j;
            for (; j < re.size() && re[j] != ']'; ++j)
                if (re[j] == '\\')
                    ++j;
            if (j >= re.size())
                return {};
            i = j;
            continue;
        } else if (c == '(') {
            end_run();
            ++depth;
            continue;
        } else if (c == ')') {
            end_run();
            --depth;
            continue;
        } else if (c == '|') {
            // At the top level a match may take either side, so neither side's text is required.
            // Inside a group nothing is collected, so the bar changes nothing.
            if (depth == 0)
                return {};
            continue;
        } else if (c == '{') {
            end_run();
            std::size_t close = re.find('}', i);
            if (close == npos)
                return {};
            i = close;  // a quantifier's bounds are no text to match
            continue;
        } else if (std::string_view(".^$*+?}").find(c) != npos) {
            end_run();
            continue;
        } else {
            literal = c;
        }
        // Text inside a group is left out because the group may be optional, negated or hold
        // alternatives.
        if (depth != 0)
            continue;
        char after = i + 1 < re.size() ? re[i + 1] : 0;
        if (after == '?' || after == '*' || after == '{') {
            end_run();  // the quantifier may take this character away
            continue;
        }
        run.push_back(literal);
        // The repeated character is there at least once and stays in the run, but the next one
        // cannot join it: "ab+c" gives "ab", since "abbc" does not hold "abc".
        if (after == '+')
            end_run();
    }
    end_run();
    std::stable_sort(runs.begin(), runs.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return runs;
}

// Keeps a stack with one Group for each open parenthesis, above one for the whole regex. An atom
// adds its least length to the innermost sum, a quantifier then corrects that addition, and ')'
// turns the group into an atom of its parent. For "(ab|c)d" the alternatives count 2 and 1, so the
// group adds 1 and 'd' makes it 2.
std::size_t regex_min_length(std::string_view re)
{
    struct Group {
        std::size_t best = npos;  // the least of the alternatives closed so far
        std::size_t sum = 0;      // of the open alternative
        bool zero_width = false;  // a lookaround
    };
    std::vector<Group> groups(1);
    std::size_t last = 0;  // the length of the atom a quantifier would repeat
    bool quantifiable = false;
    auto skip_modifier = [&](std::size_t& i) {
        if (i + 1 < re.size() && (re[i + 1] == '?' || re[i + 1] == '+'))
            ++i;  // lazy or possessive: the same least count
    };
    for (std::size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        std::size_t atom = 1;
        if (c == '\\') {
            if (i + 1 >= re.size())
                return 0;
            char next = re[++i];
            // Assertions span no text, while the listed classes and control escapes span one
            // character. Letters and digits outside both lists end the scan with 0; other escaped
            // punctuation, such as "\.", keeps the default of 1.
            if (std::string_view("bBAzZG").find(next) != npos)
                atom = 0;
            else if (std::string_view("dDwWsShHvVnrtfe").find(next) != npos)
                atom = 1;
            else if (is_token_char(static_cast<unsigned char>(next)) || next == '_' ||
                     std::string_view("<>`'").find(next) != npos)
                return 0;
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < re.size() && re[j] == '^')
                ++j;
            if (j < re.size() && re[j] == ']')
                ++j;
            for (; j < re.size() && re[j] != ']'; ++j) {
                if (re[j] == '[')
                    return 0;  // [:alpha:], collating elements
                if (re[j] == '\\')
                    ++j;
            }
            if (j >= re.size())
                return 0;
            i = j;
        } else if (c == '(') {
            Group group;
            if (i + 1 < re.size() && re[i + 1] == '*')
                return 0;
            if (i + 1 < re.size() && re[i + 1] == '?') {
                char kind = i + 2 < re.size() ? re[i + 2] : 0;
                if (kind == ':') {
                    i += 2;
                } else if (kind == '=' || kind == '!') {
                    group.zero_width = true;
                    i += 2;
                } else if (kind == '<' && i + 3 < re.size() && (re[i + 3] == '=' || re[i + 3] == '!')) {
                    group.zero_width = true;
                    i += 3;
                } else {
                    return 0;
                }
            }
            groups.push_back(group);
            quantifiable = false;
            continue;
        } else if (c == ')') {
            if (groups.size() == 1)
                return 0;
            Group group = groups.back();
            groups.pop_back();
            // `best` is still npos when the group held no '|', so the minimum is then just `sum`.
            atom = group.zero_width ? 0 : std::min(group.best, group.sum);
        } else if (c == '|') {
            groups.back().best = std::min(groups.back().best, groups.back().sum);
            groups.back().sum = 0;
            // A quantifier directly after '|' has nothing to repeat, and the cleared flag makes it
            // return 0.
            quantifiable = false;
            continue;
        } else if (c == '*' || c == '?' || c == '+') {
            if (!quantifiable)
                return 0;
            // The atom is already in `sum`, so '*' and '?' take it out again, while '+' leaves its
            // one occurrence.
            if (c != '+')
                groups.back().sum -= last;
            quantifiable = false;
            skip_modifier(i);
            continue;
        } else if (c == '{') {
            std::size_t j = i + 1, least = 0, digits = 0;
            for (; j < re.size() && re[j] >= '0' && re[j] <= '9'; ++j, ++digits)
                least = least * 10 + static_cast<std::size_t>(re[j] - '0');
            if (digits == 0 || digits > 6 || !quantifiable)
                return 0;
            if (j < re.size() && re[j] == ',')
                for (++j; j < re.size() && re[j] >= '0' && re[j] <= '9'; ++j) {}
            if (j >= re.size() || re[j] != '}')
                return 0;
            // The atom was counted once already, so only the difference is added: "(?:abc){3}" has
            // 3, adds 3 * 3 - 3 = 6 and gives 9. For a least count of 0 the unsigned arithmetic
            // wraps and comes out as taking the atom away.
            groups.back().sum += last * least - last;
            quantifiable = false;
            i = j;
            skip_modifier(i);
            continue;
        } else if (c == '^' || c == '$') {
            atom = 0;
        }
        groups.back().sum += atom;
        last = atom;
        quantifiable = true;
    }
    if (groups.size() != 1)
        return 0;
    // No '|' has closed the last alternative yet, so it is compared here: "ab|c" arrives with best
    // 2 and sum 1, and gives 1.
    return std::min(groups.back().best, groups.back().sum);
}

}  // namespace tavelin::adblock::detail
