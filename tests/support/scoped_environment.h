#pragma once
// Environment variables set or unset for one test, each put back as it was
// when the object goes away. For tests only.
//
// Threads: the test's main thread, while no other thread reads the
// environment.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelin::test {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // Restores the variables, the first value of each last.
    ~ScopedEnvironment()
    {
        for (auto each = saved_.rbegin(); each != saved_.rend(); ++each) {
            if (each->second)
                ::setenv(each->first.c_str(), each->second->c_str(), 1);
            else
                ::unsetenv(each->first.c_str());
        }
    }

    // null: the variable is unset.
    void set(const char* name, const char* value)
    {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavelin::test
