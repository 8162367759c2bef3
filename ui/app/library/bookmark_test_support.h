#pragma once
// For the bookmark and import tests: the library's store fixture with
// "tavelin.bookmarksDidChange" counted too, and helpers that seed and read
// the bookmark tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/app/library/library_test_support.h"

namespace tavelin::library::test {

class BookmarkStoreTest : public ::testing::Test, public StoreFixture {
protected:
    BookmarkStoreTest();
    ~BookmarkStoreTest() override;

    [[nodiscard]] bindings::TavelinStore& store() const { return *profile->store(); }
    std::int64_t folder(const std::string& title, std::optional<std::int64_t> parent = std::nullopt);
    std::int64_t bookmark(const std::string& title, const std::string& url,
                          std::optional<std::int64_t> parent = std::nullopt);
    // The tree as "Parent/Title url" lines, depth first in position order
    // ("-" for the top level; a folder has no url).
    [[nodiscard]] std::vector<std::string> tree() const;

    int bookmarkPosts = 0;

private:
    tabs::NotificationHub::Token token_;
};

// A temporary HOME and XDG_CONFIG_HOME holding other browsers' profiles:
// "google-chrome" with "Default" (two bookmarks in a folder tree, a page
// visited twice) and "Profile 1" named "Broken" (a malformed bookmarks
// file), and a Safari folder with one bookmark. The store lists them in
// that order. The environment is restored afterwards.
class ImportHomeTest : public BookmarkStoreTest {
protected:
    ImportHomeTest();
    ~ImportHomeTest() override;

    static void write(const std::filesystem::path& file, const std::string& bytes);
    [[nodiscard]] std::filesystem::path chrome() const { return config / "google-chrome"; }
    [[nodiscard]] std::filesystem::path safari() const { return home / "Library" / "Safari"; }

    std::filesystem::path home;
    std::filesystem::path config;

private:
    std::optional<std::string> oldHome_;
    std::optional<std::string> oldConfig_;
};

}  // namespace tavelin::library::test
