#pragma once
// The headless Chromium that every test of one binary shares.

#include <memory>
#include <string>

#include "tests/support/chromium_driver.h"

namespace tavelin::test {

// Returns the browser every test of the binary shares, started on first use
// (starting one costs far more than a test), or null with `failure` set when
// Chromium cannot be started. Call it from test threads only.
inline ChromiumDriver* shared_browser(std::string& failure)
{
    static std::string error;
    static std::unique_ptr<ChromiumDriver> driver = [] {
        auto launched = ChromiumDriver::launch();
        if (!launched) {
            error = launched.error().message;
            return std::unique_ptr<ChromiumDriver>();
        }
        return std::move(*launched);
    }();
    failure = error;
    return driver.get();
}

}  // namespace tavelin::test
