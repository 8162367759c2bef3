#pragma once
// Test fixture: fake `op` programs (shell scripts in a temp folder) run by the
// real CliRunner on a real runtime. The scripts call programs by absolute
// path, since `op` gets no PATH.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/runtime.h"
#include "core/onepassword/onepassword.h"
#include "tests/support/files.h"

namespace tavelin::onepassword::testing {

using namespace std::chrono_literals;

// The limit of runs that are meant to finish: never reached by a passing
// test, it turns a hang into a TimedOut failure.
inline constexpr auto finish_limit = 30s;

// Splits NUL-terminated entries, as the scripts record arguments and
// /proc/<pid>/environ holds the environment.
inline std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> entries;
    std::istringstream in(text);
    for (std::string entry; std::getline(in, entry, '\0');)
        entries.push_back(entry);
    return entries;
}

class FakeOpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavelin-op-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        auto created = base::Runtime::create({.worker_threads = 2});
        ASSERT_TRUE(created) << created.error().message;
        runtime_ = std::move(*created);
    }

    void TearDown() override
    {
        runtime_.reset();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    // Writes an executable script `name` whose body follows "#!/bin/sh" and
    // "d=<the fixture folder>", and returns its path.
    std::string script(const std::string& name, std::string_view body) const
    {
        std::filesystem::path path = dir_ / name;
        tavelin::test::write_file(path, "#!/bin/sh\nd='" + dir_.string() + "'\n" + std::string(body));
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path.string();
    }

    // A runner for `path` that skips the installation check (the fixture
    // lives under /tmp, which no program passes).
    CliConfig config_for(const std::string& path, std::chrono::steady_clock::duration timeout = finish_limit) const
    {
        return CliConfig{
            .places = {path},
            .timeout = timeout,
            .verify = [](const std::string&) { return OpResult<void>(); },
        };
    }

    CliRunner runner_for(const std::string& path, std::chrono::steady_clock::duration timeout = finish_limit) const
    {
        std::optional<CliRunner> runner = CliRunner::locate(config_for(path, timeout));
        if (!runner)
            throw std::runtime_error("no runner for " + path);  // gtest reports it as a failure
        return std::move(*runner);
    }

    template <class T>
    T block_on(OpTask<T> task)
    {
        return runtime_->block_on(std::move(task));
    }

    // Returns the text of the run's output, or the error's display text.
    std::string outcome(const OpRunner& runner, std::vector<std::string> args)
    {
        OpResult<base::Secret> result = block_on(runner.run(std::move(args)));
        return result ? std::string(result->view()) : "error: " + result.error().display();
    }

    std::filesystem::path dir_;
    std::unique_ptr<base::Runtime> runtime_;
};

}  // namespace tavelin::onepassword::testing
