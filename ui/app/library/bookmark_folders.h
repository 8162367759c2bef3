#pragma once
// BookmarkFolders: every folder of the bookmark tree, depth first, and the
// folder choices made of them: "Bookmarks" (the top level) first, then the
// folders indented by depth, leaving out chosen folders with everything
// inside them. The same choices fill the bookmarks window's "Move To" menu
// and the bookmark editor's folder box; each item carries its folder's id
// (none for "Bookmarks") and its level.
//
// Threads: main thread only (the store is called synchronously).

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QVariant>

class QAction;
class QComboBox;
class QMenu;

namespace tavelin::tabs {
class Profile;
}

namespace tavelin::library::BookmarkFolders {

struct Folder {
    std::int64_t id = 0;
    QString title;
    // 0 for a top-level folder.
    int depth = 0;
    friend bool operator==(const Folder&, const Folder&) = default;
};

struct Choice {
    // None for "Bookmarks", the top level.
    std::optional<std::int64_t> id;
    QString title;
    // 0 for "Bookmarks", a folder's depth + 1, at most maximumLevel.
    int level = 0;
    friend bool operator==(const Choice&, const Choice&) = default;
};

inline constexpr int maximumLevel = 15;
// The property (on an action) and item role (in a box) holding the level.
inline constexpr char levelProperty[] = "tavelinLevel";
inline constexpr int levelRole = Qt::UserRole + 1;

// Every folder, depth first, in the store's order; the store is asked once
// for the top level and once per folder ("listing bookmark folders"). No
// store, or a failed listing, counts as no children.
[[nodiscard]] std::vector<Folder> all(tabs::Profile* profile);

// "Bookmarks", then `folders` but each one in `excluding` and the deeper
// ones that follow it.
[[nodiscard]] std::vector<Choice> choices(const std::vector<Folder>& folders, const std::set<std::int64_t>& excluding);

// Replaces `menu`'s items with the choices: "book" and "folder" symbols,
// the folder id as the action's data (none for "Bookmarks"), the level shown
// as an indent before the title.
void fill(QMenu& menu, tabs::Profile* profile, const std::set<std::int64_t>& excluding);
// Replaces `box`'s items with the choices: the folder id as Qt::UserRole
// data (none for "Bookmarks"), the level in levelRole, drawn as an indent.
void fill(QComboBox& box, tabs::Profile* profile, const std::set<std::int64_t>& excluding);

// The folder an item of either stands for; none for "Bookmarks".
[[nodiscard]] std::optional<std::int64_t> folderOf(const QVariant& data);

}  // namespace tavelin::library::BookmarkFolders
