// Any bytes as engine.bin: an engine that answers and writes itself back the
// same, or exactly one error under one of the three messages.

#include <cstdint>
#include <span>
#include <string>

#include "core/adblock/engine.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavelin::adblock;
    auto engine = AdblockEngine::deserialize(std::span(data, size));
    if (!engine) {
        std::string message = engine.error().message();
        FUZZ_CHECK(message == "invalid adblock cache header" ||
                       message.rfind("invalid adblock resource cache: ", 0) == 0 ||
                       message.rfind("invalid compiled adblock cache: ", 0) == 0,
                   "a refused file gives one of the three errors");
        return 0;
    }
    (void)engine->check({"https://ads.test/banner.png", "https://page.test/", ResourceType::Image});
    (void)engine->check({"https://a.b.example.co.uk/x.js?y", "", ResourceType::Script});
    (void)engine->cosmetic("https://www.example.test/");
    auto again = AdblockEngine::deserialize(engine->serialize());
    FUZZ_CHECK(again.has_value(), "an engine read from a file reads back from its own");
    return 0;
}
