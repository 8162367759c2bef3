// tavelin-adblockhost: the content blocker through the core interface on
// standard input and output, for tests and outside checks.
//
//   tavelin-adblockhost --cache DIR
//
// Prints "ready" once the service says it is, then answers one line per input
// line: {"url":…,"source":…,"type":…} gives {"blocked":bool,"redirect":text or
// null,"filter":text or null}, {"css":URL} gives {"css":stylesheet}. "type" is
// a resource type's name in lower case ("image", "xhr", ...). Any other line
// gets {"error":reason} and reading goes on; the end of input exits 0. The
// lists come from the cache folder and, unless TAVELIN_FILTER_SOURCES says
// otherwise, the publishers.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "ui/bindings/bindings.h"

namespace {

using json = nlohmann::ordered_json;
using tavelin::bindings::AdblockService;
using tavelin::bindings::FfiResourceType;

constexpr std::chrono::seconds readyDeadline{120};

std::optional<FfiResourceType> resourceType(std::string_view name)
{
    struct Entry {
        std::string_view name;
        FfiResourceType type;
    };
    static constexpr Entry types[] = {
        {"document", FfiResourceType::Document},
        {"subdocument", FfiResourceType::Subdocument},
        {"stylesheet", FfiResourceType::Stylesheet},
        {"script", FfiResourceType::Script},
        {"image", FfiResourceType::Image},
        {"font", FfiResourceType::Font},
        {"object", FfiResourceType::Object},
        {"xhr", FfiResourceType::Xhr},
        {"ping", FfiResourceType::Ping},
        {"media", FfiResourceType::Media},
        {"websocket", FfiResourceType::Websocket},
        {"other", FfiResourceType::Other},
    };
    for (const Entry& entry : types)
        if (entry.name == name)
            return entry.type;
    return std::nullopt;
}

json optionalText(const std::optional<std::string>& text)
{
    return text ? json(*text) : json(nullptr);
}

json answer(AdblockService& service, const std::string& line)
{
    json request = json::parse(line, nullptr, false);
    if (!request.is_object())
        return {{"error", "not a JSON object"}};
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = request.find(key);
        if (it == request.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (request.size() == 1 && request.contains("css")) {
        std::optional<std::string> url = text("css");
        if (!url)
            return {{"error", "\"css\" must be a text"}};
        return {{"css", service.cosmeticCss(*url)}};
    }
    std::optional<std::string> url = text("url"), source = text("source"), typeName = text("type");
    if (request.size() != 3 || !url || !source || !typeName)
        return {{"error", "expected {\"url\",\"source\",\"type\"} texts or {\"css\"}"}};
    std::optional<FfiResourceType> type = resourceType(*typeName);
    if (!type)
        return {{"error", "unknown resource type \"" + *typeName + "\""}};
    auto decision = service.checkRequest(*url, *source, *type);
    return {{"blocked", decision.blocked},
            {"redirect", optionalText(decision.redirect)},
            {"filter", optionalText(decision.filter)}};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string_view(argv[1]) != "--cache") {
        std::fprintf(stderr, "usage: tavelin-adblockhost --cache DIR\n");
        return 2;
    }
    std::shared_ptr<AdblockService> service = AdblockService::create(argv[2]);
    const auto deadline = std::chrono::steady_clock::now() + readyDeadline;
    while (!service->isReady()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "tavelin-adblockhost: the content blocker was not ready within %lld s\n",
                         static_cast<long long>(readyDeadline.count()));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);)
        std::cout << answer(*service, line).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    return 0;
}
