#pragma once
// BookmarksWindowController: the Bookmarks window. A two-column outline of
// the bookmark tree with a search field and New Folder in its toolbar; in
// place a name (any item) or an address (bookmarks) is edited, and the
// context menu opens, renames, moves, copies addresses and deletes. Every
// change is stored at once and posted as "tavelin.bookmarksDidChange", to
// which a shown window reloads. Folders the user opened stay open across
// reloads and searches for the controller's life.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "ui/app/library/bookmark_tree_model.h"
#include "ui/app/library/library_window.h"
#include "ui/app/tabs/notification_hub.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QToolBar;

namespace tavelin::library {

class KeyedOutlineView;

class BookmarksWindowController final : public LibraryWindow {
public:
    static constexpr char frameKey[] = "frames/tavelin.bookmarks";
    static constexpr int searchLimit = 500;
    static constexpr int searchWidth = 240;
    // The delete confirmation's result codes.
    static constexpr int deleteResponse = 1000;
    static constexpr int cancelResponse = 1001;

    // `open` opens an address in a new tab of the current browser window.
    BookmarksWindowController(LibraryServices services, std::function<void(const QString& url)> open);
    ~BookmarksWindowController() override;

    // Reloads, then shows the window and brings it to the front.
    void showWindow();
    // Rebuilds the outline from the store: the search's matches, flat, or
    // the tree with the folders open that were, the same items selected.
    void reload();

    [[nodiscard]] KeyedOutlineView& outline() const { return *outline_; }
    [[nodiscard]] BookmarkTreeModel& model() const { return *model_; }
    [[nodiscard]] QLineEdit& searchField() const { return *searchField_; }
    [[nodiscard]] QLabel& emptyLabel() const { return *emptyLabel_; }
    [[nodiscard]] QToolBar& toolbar() const { return *toolbar_; }
    [[nodiscard]] QMenu& rowMenu() const { return *rowMenu_; }
    [[nodiscard]] QMenu& moveMenu() const { return *moveMenu_; }
    // The delete confirmation while it is shown.
    [[nodiscard]] QDialog* deleteSheet() const { return deleteSheet_; }
    [[nodiscard]] const std::set<std::int64_t>& expanded() const { return expanded_; }
    [[nodiscard]] const QString& query() const { return query_; }

    // The window's commands; each applies to the clicked row when it lies
    // outside the selection, else to the selected rows.
    void newFolder();
    void openSelected();
    void renameSelected();
    void copyAddress();
    void deleteSelected();
    // Moves the items to the end of `folder` (none: the top level).
    void moveSelected(std::optional<std::int64_t> folder);

    // The context menu's items enabled for what they would apply to.
    void validateMenu();

    // LibraryWindow: the Edit menu's Delete.
    [[nodiscard]] bool canDeleteSelection() const override;
    void deleteSelection() override;

private:
    using Node = BookmarkTreeModel::Node;

    void buildToolbar();
    void buildOutline();
    void buildMenus();
    void searchChanged(const QString& text);
    void bookmarksChanged();
    void doubleClicked();
    bool edited(const Node& node, BookmarkTreeModel::Column column, const QString& text);
    [[nodiscard]] std::vector<const Node*> selectedNodes() const;
    [[nodiscard]] std::vector<bindings::FfiBookmark> listChildren(std::optional<std::int64_t> folder) const;
    void reopen(const std::vector<std::unique_ptr<Node>>& level);
    void deleteItems(const std::vector<std::int64_t>& ids);
    // Selects the row of `id` alone and starts editing its name.
    void editName(std::int64_t id);
    void post();

    std::function<void(const QString&)> open_;
    BookmarkTreeModel* model_;
    KeyedOutlineView* outline_;
    QToolBar* toolbar_;
    QLineEdit* searchField_;
    QLabel* emptyLabel_;
    QMenu* rowMenu_;
    QMenu* moveMenu_;
    QAction* openItem_;
    QAction* renameItem_;
    QAction* copyItem_;
    QAction* deleteItem_;
    QPointer<QDialog> deleteSheet_;
    QString query_;
    std::set<std::int64_t> expanded_;
    // True while the model stores an edit: the reload its post causes waits
    // for the next turn of the loop, so the view keeps the edited index.
    bool storingEdit_ = false;
    tabs::NotificationHub::Token observer_;
};

}  // namespace tavelin::library
