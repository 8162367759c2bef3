#pragma once
// What a single request looks like from outside the engine: the kind of a
// request as the request-block handler sees it, the handler itself, and the
// answer of a resource load. Included through ui/engine/engine.h.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

namespace tavelin::engine {

// The kind of a request as the block handler sees it.
enum class VXResourceType : std::int64_t {
    document = 0,     // a main-frame document
    subdocument = 1,  // a subframe document
    stylesheet = 2,
    script = 3,  // workers included
    image = 4,   // favicons included
    font = 5,
    object = 6,  // a plug-in object or plug-in resource
    xhr = 7,     // a request made by a script
    ping = 8,    // a ping or a security-policy report
    media = 9,   // audio or video
    other = 10,
};

// The engine's resource types, by their number, as block handler kinds.
inline constexpr std::array<std::int64_t, 21> engineResourceTypes = {
    0,   // main frame
    1,   // subframe
    2,   // stylesheet
    3,   // script
    4,   // image
    5,   // font
    10,  // other subresource
    6,   // plug-in object
    9,   // media
    3,   // dedicated worker
    3,   // shared worker
    10,  // prefetch
    4,   // favicon
    7,   // XHR and fetch
    8,   // ping and beacon
    3,   // service worker
    8,   // security-policy report
    6,   // plug-in resource
    10,  // (no engine type)
    0,   // navigation preload, main frame
    1,   // navigation preload, subframe
};

// The kind of the engine's resource type `engineType`; other above 20 (the
// engine's WebSocket and unknown types among them) and below 0.
constexpr VXResourceType resourceTypeForEngineType(std::int64_t engineType)
{
    if (engineType < 0 || engineType >= static_cast<std::int64_t>(engineResourceTypes.size()))
        return VXResourceType::other;
    return static_cast<VXResourceType>(engineResourceTypes[static_cast<std::size_t>(engineType)]);
}

// Decides whether the engine cancels one request: true cancels it. Given the
// request's URL, the URL of the page it is made for (nullopt when there is
// none) and its kind. It sits on the path of every request of every view and
// runs on the main thread while the page waits, so it must answer at once
// and never block; it may be called while another thread installs a new one.
using VXShouldBlockHandler =
    std::function<bool(const std::string& requestURL, const std::optional<std::string>& sourceURL, VXResourceType)>;

// Response headers as [name, value] pairs in the order the server sent them,
// each byte of a header read as one character (Latin-1), as HTTP has them.
using VXResourceHeaders = std::vector<std::pair<QString, QString>>;

// The outcome of a resource load: the HTTP status with headers and body for
// every response, 3xx, 4xx and 5xx included; (0, nullopt, nullopt) for every
// failure.
using VXResourceCompletion =
    std::function<void(int status, std::optional<VXResourceHeaders> headers, std::optional<QByteArray> body)>;

}  // namespace tavelin::engine
