#include "ui/engine/switches.h"

#include <gtest/gtest.h>

namespace tavelin::engine {
namespace {

TEST(EngineSwitchesTest, DropsDevToolsPortsAndTurnsShortBuiltinCallsOffUnlessTold)
{
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"", "--disable-features=V8ShortBuiltinCalls"},
        {"  --a   --b ", "--a --b --disable-features=V8ShortBuiltinCalls"},
        {"--remote-debugging-port=9222 --remote-debugging-pipe --a", "--a --disable-features=V8ShortBuiltinCalls"},
        {"--disable-features=A,B --a", "--disable-features=A,B,V8ShortBuiltinCalls --a"},
        {"--disable-features=", "--disable-features=V8ShortBuiltinCalls"},
        // Chromium reads only the last of repeated switches.
        {"--disable-features=A --disable-features=B", "--disable-features=A --disable-features=B,V8ShortBuiltinCalls"},
        // The user's own word on the feature stands.
        {"--enable-features=A,V8ShortBuiltinCalls", "--enable-features=A,V8ShortBuiltinCalls"},
        {"--enable-features=V8ShortBuiltinCalls<Trial", "--enable-features=V8ShortBuiltinCalls<Trial"},
        {"--disable-features=V8ShortBuiltinCalls,A", "--disable-features=V8ShortBuiltinCalls,A"},
        // A name that only begins like it is another feature.
        {"--enable-features=V8ShortBuiltinCallsX",
         "--enable-features=V8ShortBuiltinCallsX --disable-features=V8ShortBuiltinCalls"},
        {"--js-flags=--short-builtin-calls", "--js-flags=--short-builtin-calls --disable-features=V8ShortBuiltinCalls"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engineSwitches(c.given), c.expected) << '"' << c.given << '"';
}

}  // namespace
}  // namespace tavelin::engine
