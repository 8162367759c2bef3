#pragma once
// The records of importing another browser's profile: the browsers, a
// detected profile, what the readers return and what an import counts.
//
// Threads: plain values, usable from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store/history.h"

namespace tavelin::store::import {

// Chromium comes last so that the others keep their values across the core
// interface.
enum class Browser { Chrome, Arc, Helium, Safari, Chromium };

// "Chrome", "Arc", "Helium", "Safari" or "Chromium": the name folder titles show.
[[nodiscard]] std::string_view display_name(Browser browser);

// One importable profile; the user interface passes it back unchanged to
// start an import.
struct ImportSource {
    Browser browser = Browser::Chrome;
    // The profile's name as that browser shows it; empty for Safari.
    std::string profile;
    // The profile folder (Chromium family) or the Safari folder.
    std::filesystem::path path;
    // True when this process may not read Safari's files; always false for
    // the Chromium family.
    bool needs_full_disk_access = false;
    // The install the profile belongs to where a browser has several that
    // may hold the same profile names ("Beta", "Dev", "Flatpak", "Snap");
    // empty for the browser's own.
    std::string install;

    friend bool operator==(const ImportSource&, const ImportSource&) = default;
};

// One node of an imported bookmark tree.
struct Node {
    struct Folder {
        std::string title;
        std::vector<Node> children;

        friend bool operator==(const Folder&, const Folder&) = default;
    };
    struct Link {
        std::string title;
        std::string url;
        // Unix milliseconds the other browser recorded, or the time of
        // reading when it recorded none.
        std::int64_t added = 0;

        friend bool operator==(const Link&, const Link&) = default;
    };

    std::variant<Folder, Link> value;

    friend bool operator==(const Node&, const Node&) = default;
};

struct ImportedPage {
    std::string url;
    std::string title;

    friend bool operator==(const ImportedPage&, const ImportedPage&) = default;
};

struct ImportedVisit {
    // An index into ImportedHistory::pages.
    std::size_t page = 0;
    std::int64_t visited_at = 0;  // Unix milliseconds
    Transition transition = Transition::Link;

    friend bool operator==(const ImportedVisit&, const ImportedVisit&) = default;
};

// What a history reader returns: each url once among the pages, the visits
// in the order read. Pages without visits may be listed; they are ignored.
struct ImportedHistory {
    std::vector<ImportedPage> pages;
    std::vector<ImportedVisit> visits;

    friend bool operator==(const ImportedHistory&, const ImportedHistory&) = default;
};

struct ImportSummary {
    std::uint64_t bookmarks_added = 0;
    std::uint64_t bookmarks_skipped = 0;  // already there: imported earlier
    std::uint64_t visits_added = 0;
    std::uint64_t visits_skipped = 0;  // already in history

    friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

// Whether a url read from another browser may be imported: it begins with
// "http://", "https://" or "file://", compared ignoring ASCII case. Every
// other scheme (browser-internal pages among them) is never imported.
[[nodiscard]] bool importable(std::string_view url);

}  // namespace tavelin::store::import
