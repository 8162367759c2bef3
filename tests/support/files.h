#pragma once
// Whole files read and written as bytes, for tests only. A file that cannot
// be read reads as empty; one that cannot be written fails the test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace tavelin::test {

inline std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text of `file` once it ends with a line break, so another process
// wrote its line whole; polled until `limit` passes, then empty.
inline std::string wait_for_line(const std::filesystem::path& file, std::chrono::steady_clock::duration limit)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::string text = read_file(file);
        if (text.ends_with('\n'))
            return text;
    }
    return {};
}

// Makes the folders `file` needs.
inline void write_file(const std::filesystem::path& file, std::string_view text)
{
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << file;
}

}  // namespace tavelin::test
