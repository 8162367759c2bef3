// Any list text compiles, and the engine read back from its engine.bin
// answers every check and stylesheet as the one that wrote it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/adblock/engine.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavelin::adblock;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<FilterList> lists{{"fuzz", text}};
    AdblockEngine engine = AdblockEngine::from_lists(lists);
    std::vector<std::uint8_t> bytes = engine.serialize();
    auto again = AdblockEngine::deserialize(bytes);
    FUZZ_CHECK(again.has_value(), "an engine reads back from its own file");
    FUZZ_CHECK(again->serialize() == bytes, "the file read back writes the same bytes");
    // URLs from the input's own words, and a few fixed ones.
    std::vector<std::string> urls{"https://ads.test/banner.png?x=1", "http://127.0.0.1:8080/ad.js", "wss://x.test/"};
    std::string_view rest = text;
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
        std::size_t end = rest.find_first_of("\n|^$,#");
        std::string_view word = rest.substr(0, end);
        urls.push_back("https://" + std::string(word) + "/" + std::string(word));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    for (const std::string& url : urls) {
        for (ResourceType type : {ResourceType::Script, ResourceType::Image, ResourceType::Subdocument}) {
            RequestInfo request{url, "https://page.test/", type};
            FUZZ_CHECK(engine.check(request) == again->check(request), "the same decision after the file");
        }
        FUZZ_CHECK(engine.cosmetic(url) == again->cosmetic(url), "the same stylesheet after the file");
    }
    return 0;
}
