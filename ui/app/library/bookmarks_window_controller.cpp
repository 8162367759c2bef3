/*
 * Shows the stored bookmarks as a tree, or the matches of a search as a flat list, in one window
 * that follows changes to the store. A change goes through the profile's run and is then announced
 * by post; the observer set up in the constructor answers with reload while the window is visible.
 * reload replaces the nodes, so what has to survive is kept as ids: expanded_ for open folders and
 * a local set for the selection. query_ chooses between tree and search, and storingEdit_ puts off
 * the reload while an edit is being stored.
 */
#include "ui/app/library/bookmarks_window_controller.h"

#include <utility>

#include <QAction>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QToolBar>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/bookmark_folders.h"
#include "ui/app/library/keyed_outline_view.h"
#include "ui/app/library/text_cell.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library {

namespace {

constexpr int nameWidth = 300;
constexpr int addressWidth = 340;
constexpr int columnMinimum = 80;

// The search's text without the spaces and tabs around it; line breaks stay.
QString searchText(const QString& typed)
{
    qsizetype first = 0;
    qsizetype last = typed.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    // For " a b ", five characters long, first stops at 1 and last at 4, so mid(1, 3) gives "a b".
    // Blanks alone make first meet last: the result is empty and reload shows the tree.
    while (first < last && blank(typed[first]))
        ++first;
    while (last > first && blank(typed[last - 1]))
        --last;
    return typed.mid(first, last - first);
}

}  // namespace

BookmarksWindowController::BookmarksWindowController(LibraryServices services, std::function<void(const QString&)> open)
    : LibraryWindow(std::move(services), QString::fromLatin1(frameKey)), open_(std::move(open))
{
    common::checkMainThread("BookmarksWindowController");
    setWindowTitle(QStringLiteral("Bookmarks"));
    setMinimumSize(460, 300);
    buildToolbar();
    buildOutline();
    // Comes after buildOutline, because the row menu is handed to outline_.
    buildMenus();
    QPointer<BookmarksWindowController> self(this);
    // The parameter has been moved into the base class, so this->services() is needed; plain
    // services would name the moved-from parameter.
    observer_ = this->services().notifications->observe(tabs::bookmarksDidChange, [self] {
        if (self)
            self->bookmarksChanged();
    });
    placeWindow(QSize(720, 520));
}

BookmarksWindowController::~BookmarksWindowController()
{
    // An edit in place commits when its field loses the focus; end it while
    // the window is whole, so what was typed is kept rather than handed to a
    // half-destroyed window.
    if (QWidget* focused = focusWidget())
        focused->clearFocus();
    services().notifications->remove(observer_);
}

void BookmarksWindowController::buildToolbar()
{
    toolbar_ = addToolBar(QStringLiteral("Bookmarks"));
    toolbar_->setObjectName(QStringLiteral("tavelin.bookmarks"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Otherwise a right click here would bring up the main window's own menu, from which the
    // toolbar can be hidden.
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    QAction* add =
        toolbar_->addAction(common::symbolIcon(QStringLiteral("folder.badge.plus")), QStringLiteral("New Folder"));
    add->setObjectName(QStringLiteral("tavelin.bookmarks.newFolder"));
    add->setToolTip(QStringLiteral("New Folder"));
    connect(add, &QAction::triggered, this, &BookmarksWindowController::newFolder);
    // Toolbar buttons take no focus by themselves; the keyboard must reach it.
    toolbar_->widgetForAction(add)->setFocusPolicy(Qt::TabFocus);
    auto* space = new QWidget(toolbar_);
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(space);
    searchField_ = new QLineEdit(toolbar_);
    searchField_->setObjectName(QStringLiteral("tavelin.bookmarks.search"));
    searchField_->setPlaceholderText(QStringLiteral("Search Bookmarks"));
    searchField_->setAccessibleName(QStringLiteral("Search bookmarks"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFixedWidth(searchWidth);
    toolbar_->addWidget(searchField_);
    // textChanged fires for changes made by code and by the clear button as well as by typing, so
    // code that sets the text quietly has to block signals.
    connect(searchField_, &QLineEdit::textChanged, this, &BookmarksWindowController::searchChanged);
}

void BookmarksWindowController::buildOutline()
{
    model_ = new BookmarkTreeModel([this](std::int64_t folder) { return listChildren(folder); },
                                   [this](const Node& node, BookmarkTreeModel::Column column, const QString& text) {
                                       return edited(node, column, text);
                                   },
                                   this);
    auto* content = new QWidget(this);
    auto* layout = new QGridLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    outline_ = new KeyedOutlineView(content);
    outline_->setModel(model_);
    outline_->setItemDelegate(new TextCell(outline_));
    outline_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    outline_->setSelectionBehavior(QAbstractItemView::SelectRows);
    outline_->setUniformRowHeights(true);
    // A click on a selected row or F2 edits; a double click opens or toggles.
    outline_->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    outline_->setExpandsOnDoubleClick(false);
    outline_->setAccessibleName(QStringLiteral("Bookmarks"));
    outline_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QHeaderView* header = outline_->header();
    // Both columns keep the widths set below, 300 and 340, instead of the address growing with the
    // window.
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(columnMinimum);
    header->resizeSection(BookmarkTreeModel::nameColumn, nameWidth);
    header->resizeSection(BookmarkTreeModel::addressColumn, addressWidth);
    layout->addWidget(outline_, 0, 0);
    emptyLabel_ = new QLabel(content);
    emptyLabel_->setObjectName(QStringLiteral("emptyLabel"));
    emptyLabel_->setTextFormat(Qt::PlainText);
    // The label lies in the same grid cell as the outline, on top of it; clicks pass through to
    // the view.
    emptyLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    panel::applyRoles(*emptyLabel_, panel::FontRole::body, panel::ColorRole::secondary);
    layout->addWidget(emptyLabel_, 0, 0, Qt::AlignCenter);
    setCentralWidget(content);

    outline_->onOpen = [this] { openSelected(); };
    outline_->onDelete = [this] { deleteSelected(); };
    outline_->onDoubleClick = [this] { doubleClicked(); };
    // A model reset clears the view's open rows without emitting collapsed, so expanded_ still
    // holds the open folders afterwards and reopen can use it.
    connect(outline_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (const Node* node = BookmarkTreeModel::nodeOf(index))
            expanded_.insert(node->bookmark.id);
    });
    connect(outline_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (const Node* node = BookmarkTreeModel::nodeOf(index))
            expanded_.erase(node->bookmark.id);
    });
}

void BookmarksWindowController::buildMenus()
{
    rowMenu_ = new QMenu(this);
    openItem_ = rowMenu_->addAction(QStringLiteral("Open in New Tab"));
    renameItem_ = rowMenu_->addAction(QStringLiteral("Rename"));
    moveMenu_ = rowMenu_->addMenu(QStringLiteral("Move To"));
    copyItem_ = rowMenu_->addAction(QStringLiteral("Copy Address"));
    rowMenu_->addSeparator();
    deleteItem_ = rowMenu_->addAction(QStringLiteral("Delete"));
    connect(openItem_, &QAction::triggered, this, &BookmarksWindowController::openSelected);
    connect(renameItem_, &QAction::triggered, this, &BookmarksWindowController::renameSelected);
    connect(copyItem_, &QAction::triggered, this, &BookmarksWindowController::copyAddress);
    connect(deleteItem_, &QAction::triggered, this, &BookmarksWindowController::deleteSelected);
    // Enabled states are worked out at each opening, since the selection may have changed in
    // between.
    connect(rowMenu_, &QMenu::aboutToShow, this, &BookmarksWindowController::validateMenu);
    // Filled each time it opens: never a destination inside what moves.
    connect(moveMenu_, &QMenu::aboutToShow, this, [this] {
        std::set<std::int64_t> excluded;
        for (const Node* node : selectedNodes())
            if (node->isFolder())
                excluded.insert(node->bookmark.id);
        BookmarkFolders::fill(*moveMenu_, services().profile.get(), excluded);
    });
    connect(moveMenu_, &QMenu::triggered, this,
            [this](QAction* item) { moveSelected(BookmarkFolders::folderOf(item->data())); });
    outline_->setRowMenu(rowMenu_);
}

void BookmarksWindowController::showWindow()
{
    common::checkMainThread("BookmarksWindowController::showWindow");
    // bookmarksChanged ignores changes announced while the window is hidden, so the bookmarks are
    // read afresh before it shows.
    reload();
    show();
    raise();
    activateWindow();
}

// No folder means the top level. Without a profile, or when run yields no value, the list is
// empty, which childrenOf keeps like any other.
std::vector<bindings::FfiBookmark> BookmarksWindowController::listChildren(std::optional<std::int64_t> folder) const
{
    if (!services().profile)
        return {};
    return services()
        .profile
        ->run("listing bookmarks", [&](bindings::TavelinStore& store) { return store.bookmarkChildren(folder); })
        .value_or(std::vector<bindings::FfiBookmark>{});
}

void BookmarksWindowController::reload()
{
    common::checkMainThread("BookmarksWindowController::reload");
    // Ids, because the reset below frees the nodes the selection points to.
    std::set<std::int64_t> remembered;
    for (const Node* node : selectedNodes())
        remembered.insert(node->bookmark.id);

    std::vector<bindings::FfiBookmark> roots;
    if (!query_.isEmpty()) {
        if (services().profile)
            roots = services()
                        .profile
                        ->run("searching bookmarks",
                              [&](bindings::TavelinStore& store) {
                                  return store.searchBookmarks(query_.toStdString(), searchLimit);
                              })
                        .value_or(std::vector<bindings::FfiBookmark>{});
    } else {
        roots = listChildren(std::nullopt);
    }
    // Search results are flat, so a matching folder shows as a row without children.
    model_->reset(roots, !query_.isEmpty());
    // While searching, expanded_ is kept but not used, so the tree can open again as it was once
    // the query is empty.
    if (query_.isEmpty())
        reopen(model_->roots());

    // The rows shown whose items were selected before.
    QItemSelection selection;
    // Walks just the rows on show: children of closed folders are left out, so an item hidden in
    // one loses its selection.
    std::function<void(const std::vector<std::unique_ptr<Node>>&)> select =
        [&](const std::vector<std::unique_ptr<Node>>& level) {
            for (const auto& node : level) {
                const QModelIndex index = model_->indexOf(*node);
                if (remembered.contains(node->bookmark.id))
                    selection.select(index, model_->indexOf(*node, BookmarkTreeModel::addressColumn));
                if (node->children && outline_->isExpanded(index))
                    select(*node->children);
            }
        };
    select(model_->roots());
    // One call with the full set, so the selection changes once instead of row by row.
    outline_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    // Written on each reload, though shown only when there are no roots. buildOutline makes the
    // label plain text, so markup in the query is displayed as typed.
    emptyLabel_->setText(query_.isEmpty()
                             ? QStringLiteral("No bookmarks. Press Ctrl+D on a page to add one.")
                             : QStringLiteral("No bookmarks match \u201c") + query_ + QStringLiteral("\u201d"));
    emptyLabel_->setHidden(!model_->roots().empty());
}

void BookmarksWindowController::reopen(const std::vector<std::unique_ptr<Node>>& level)
{
    for (const auto& node : level) {
        // A closed folder is skipped with its whole subtree. With 1 and 5 in expanded_, 1 at the
        // top and 5 inside the closed folder 2, only 1 opens.
        if (!node->isFolder() || !expanded_.contains(node->bookmark.id))
            continue;
        const QModelIndex index = model_->indexOf(*node);
        outline_->expand(index);
        // Reads the folder now, so its open subfolders are found too.
        (void)model_->rowCount(index);
        if (node->children)
            reopen(*node->children);
    }
}

void BookmarksWindowController::searchChanged(const QString& text)
{
    query_ = searchText(text);
    reload();
}

void BookmarksWindowController::bookmarksChanged()
{
    // A hidden window is reloaded when it is shown again.
    if (!isVisible())
        return;
    if (!storingEdit_) {
        reload();
        return;
    }
    // A reset now would take the edited index from under the view.
    QTimer::singleShot(0, this, [this] {
        // The window may have been hidden since. If it is destroyed first the timer never fires,
        // as this is its context.
        if (isVisible())
            reload();
    });
}

// Call after the store has been written: observers, this window among them, read it again.
void BookmarksWindowController::post()
{
    services().notifications->post(tabs::bookmarksDidChange);
}

// The model is inside setData while this runs, and node belongs to it. False means nothing was
// stored or posted.
bool BookmarksWindowController::edited(const Node& node, BookmarkTreeModel::Column column, const QString& text)
{
    const bindings::FfiBookmark& bookmark = node.bookmark;
    const QString trimmed = text.trimmed();
    std::optional<std::string> title;
    // The store takes title and address together, so the column not edited keeps its present
    // value; the title falls back to its own further down.
    std::optional<std::string> url = bookmark.url;
    const char* what = nullptr;
    if (column == BookmarkTreeModel::nameColumn) {
        // Compared after trimming, so "News " typed over "News" counts as no change.
        if (trimmed.isEmpty() || trimmed.toStdString() == bookmark.title)
            return false;
        title = trimmed.toStdString();
        what = "renaming a bookmark";
    } else {
        if (node.isFolder())
            return false;
        // Only input classified as an address passes; anything else is refused. What is compared
        // and stored is the classified url, not the typed text.
        const auto classified = bindings::classifyOmniboxInput(trimmed.toStdString());
        const auto* address = classified ? std::get_if<bindings::FfiOmniboxInput::Url>(&classified->value) : nullptr;
        if (!address || (bookmark.url && *bookmark.url == address->url))
            return false;
        url = address->url;
        what = "changing a bookmark address";
    }
    const std::int64_t id = bookmark.id;
    const std::string newTitle = title.value_or(bookmark.title);
    if (services().profile)
        (void)services().profile->run(what,
                                      [&](bindings::TavelinStore& store) { store.updateBookmark(id, newTitle, url); });
    // Set just around the post: an observer called from inside it sees the flag and waits, while
    // later changes reload at once.
    storingEdit_ = true;
    post();
    storingEdit_ = false;
    return true;
}

}  // namespace tavelin::library
