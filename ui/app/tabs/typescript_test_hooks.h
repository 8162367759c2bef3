#pragma once
// For the TypeScript loop's tests: the real core's exports, with a few of
// them able to fail or to hold their callers until the test lets them go.
// Installed before the process's first core call.

#include <string>

namespace tavelin::tabs::test {

struct TypeScriptHooks {
    // Set, the set-up commands fail with this Internal message.
    void failSetup(const std::string& message);
    // Set, every binding call fails as a thrown transform does.
    void failBindings(bool fail);
    // Set, every tsLoaded call fails with an Invalid error.
    void failLoads(bool fail);
    // Held, binding calls wait inside the core call until released.
    void holdBindings(bool hold);
    // Set, the binding calls whose event contains `marker` wait inside the
    // core call until holdBindings(false) or reset().
    void holdBindingsContaining(const std::string& marker);
    // Binding calls waiting now.
    [[nodiscard]] int heldBindings();
    // Restores the real exports' behaviour, releasing held calls.
    void reset();
};

TypeScriptHooks& typeScriptHooks();
void installTypeScriptHooks();

}  // namespace tavelin::tabs::test
