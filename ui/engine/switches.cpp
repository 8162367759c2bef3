#include "ui/engine/switches.h"

#include <algorithm>
#include <vector>

namespace tavelin::engine {

namespace {

constexpr std::string_view disableFeatures = "--disable-features=";
constexpr std::string_view enableFeatures = "--enable-features=";
constexpr std::string_view shortBuiltinCalls = "V8ShortBuiltinCalls";

std::vector<std::string> tokens(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(' '), text.size());
        if (end > 0)
            out.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// Whether the comma-separated list after `prefix` in `token` names `feature`.
bool listNames(std::string_view token, std::string_view prefix, std::string_view feature)
{
    if (!token.starts_with(prefix))
        return false;
    std::string_view list = token.substr(prefix.size());
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(','), list.size());
        // A field trial may follow the name: "Feature<Trial".
        std::string_view name = list.substr(0, end);
        name = name.substr(0, std::min(name.find('<'), name.size()));
        if (name == feature)
            return true;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
}

}  // namespace

bool isRemoteDebuggingSwitch(std::string_view argument)
{
    return argument.starts_with("--remote-debugging");
}

std::string engineSwitches(std::string_view given)
{
    std::vector<std::string> kept;
    bool named = false;
    for (std::string& token : tokens(given)) {
        if (isRemoteDebuggingSwitch(token))
            continue;
        named = named || listNames(token, disableFeatures, shortBuiltinCalls) ||
                listNames(token, enableFeatures, shortBuiltinCalls);
        kept.push_back(std::move(token));
    }
    if (!named) {
        // Chromium keeps the last of repeated switches, so the feature joins the list given last.
        const auto list = std::find_if(kept.rbegin(), kept.rend(),
                                       [](const std::string& token) { return token.starts_with(disableFeatures); });
        if (list == kept.rend()) {
            kept.push_back(std::string(disableFeatures) + std::string(shortBuiltinCalls));
        } else {
            if (list->size() > disableFeatures.size())
                *list += ',';
            *list += shortBuiltinCalls;
        }
    }
    std::string out;
    for (const std::string& token : kept) {
        if (!out.empty())
            out += ' ';
        out += token;
    }
    return out;
}

}  // namespace tavelin::engine
