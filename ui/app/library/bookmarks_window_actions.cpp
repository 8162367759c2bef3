// The bookmarks window's commands: opening, copying addresses, renaming, new
// folders, moving, deleting (with its confirmation sheet) and which of them
// the context menu enables.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/library/bookmarks_window_controller.h"
#include "ui/app/library/keyed_outline_view.h"
#include "ui/app/panel/view_roles.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library {

namespace {

// Escape (and closing) is Cancel's answer, not QDialog's 0.
class DeleteSheet final : public QDialog {
public:
    using QDialog::QDialog;
    void reject() override { done(BookmarksWindowController::cancelResponse); }
};

// Builds the sheet without showing it. It belongs to the window and deletes itself on close, and
// its answer arrives as the code given to finished.
QDialog* makeDeleteSheet(QWidget& window, const QString& message)
{
    auto* sheet = new DeleteSheet(&window);
    sheet->setObjectName(QStringLiteral("tavelin.bookmarks.delete"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(message);
    auto* layout = new QVBoxLayout(sheet);
    QLabel* title = panel::plainLabel(message, panel::FontRole::headline, panel::ColorRole::primary, sheet);
    title->setObjectName(QStringLiteral("message"));
    layout->addWidget(title);
    QLabel* informative = panel::plainLabel(QStringLiteral("Everything inside is deleted too."), panel::FontRole::body,
                                            panel::ColorRole::primary, sheet);
    informative->setObjectName(QStringLiteral("informative"));
    layout->addWidget(informative);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), sheet);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take the default from Delete.
    cancel->setAutoDefault(false);
    auto* remove = new QPushButton(QStringLiteral("Delete"), sheet);
    remove->setObjectName(QStringLiteral("delete"));
    remove->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(remove);
    layout->addLayout(buttons);
    QObject::connect(remove, &QPushButton::clicked, sheet,
                     [sheet] { sheet->done(BookmarksWindowController::deleteResponse); });
    // Goes through DeleteSheet's reject, so the button and Escape finish with the same
    // cancelResponse.
    QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    remove->setFocus();
    return sheet;
}

}  // namespace

// The pointers belong to the model and last until its next reset. Callers that change the store
// therefore copy ids first or post only once they are done with the nodes.
std::vector<const BookmarksWindowController::Node*> BookmarksWindowController::selectedNodes() const
{
    std::vector<const Node*> nodes;
    for (const QModelIndex& row : outline_->applicableRows())
        if (const Node* node = BookmarkTreeModel::nodeOf(row))
            nodes.push_back(node);
    return nodes;
}

void BookmarksWindowController::validateMenu()
{
    const std::vector<const Node*> nodes = selectedNodes();
    // One bookmark among folders is enough to open or copy. With a folder and a bookmark selected,
    // Rename is off and the other four are on.
    bool bookmark = false;
    for (const Node* node : nodes)
        bookmark = bookmark || !node->isFolder();
    openItem_->setEnabled(bookmark);
    copyItem_->setEnabled(bookmark);
    renameItem_->setEnabled(nodes.size() == 1);
    moveMenu_->menuAction()->setEnabled(!nodes.empty());
    deleteItem_->setEnabled(!nodes.empty());
}

bool BookmarksWindowController::canDeleteSelection() const
{
    return !selectedNodes().empty();
}

void BookmarksWindowController::deleteSelection()
{
    deleteSelected();
}

void BookmarksWindowController::openSelected()
{
    for (const Node* node : selectedNodes())
        if (node->bookmark.url && open_)
            open_(QString::fromStdString(*node->bookmark.url));
}

void BookmarksWindowController::doubleClicked()
{
    // Acts on the clicked row, not the selection. The view's own toggling on double click is
    // turned off in buildOutline, or it would work against the toggle here.
    const QModelIndex row = outline_->clickedRow();
    const Node* node = BookmarkTreeModel::nodeOf(row);
    if (!node)
        return;
    if (node->isFolder())
        outline_->setExpanded(row, !outline_->isExpanded(row));
    else if (node->bookmark.url && open_)
        open_(QString::fromStdString(*node->bookmark.url));
}

void BookmarksWindowController::copyAddress()
{
    QStringList urls;
    for (const Node* node : selectedNodes())
        if (node->bookmark.url)
            urls << QString::fromStdString(*node->bookmark.url);
    // A selection of folders alone leaves the clipboard as it was.
    if (!urls.isEmpty())
        QApplication::clipboard()->setText(urls.join(u'\n'));
}

// Takes an id rather than a node, since newFolder reloads before calling and earlier nodes are
// gone. Does nothing when the id is not among the nodes read so far.
void BookmarksWindowController::editName(std::int64_t id)
{
    const Node* node = model_->find(id);
    if (!node)
        return;
    const QModelIndex index = model_->indexOf(*node);
    outline_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    outline_->scrollTo(index);
    outline_->edit(index);
    // indexWidget gives the editor that edit opened; selecting its text lets typing replace the
    // whole name.
    if (auto* field = qobject_cast<QLineEdit*>(outline_->indexWidget(index)))
        field->selectAll();
}

void BookmarksWindowController::renameSelected()
{
    const std::vector<const Node*> nodes = selectedNodes();
    if (!nodes.empty())
        editName(nodes.front()->bookmark.id);
}

void BookmarksWindowController::newFolder()
{
    common::checkMainThread("BookmarksWindowController::newFolder");
    const std::vector<const Node*> nodes = selectedNodes();
    std::optional<std::int64_t> parent;
    // Inside a selected folder, beside a selected bookmark, or at the top level when nothing is
    // selected. With several rows the first one decides.
    if (!nodes.empty())
        parent = nodes.front()->isFolder() ? std::optional(nodes.front()->bookmark.id)
                                           : nodes.front()->bookmark.parentId;
    if (!services().profile)
        return;
    const std::optional<std::int64_t> made = services().profile->run(
        "adding a folder",
        [&](bindings::TavelinStore& store) { return store.addBookmarkFolder(parent, "New Folder"); });
    if (!made)
        return;
    // reload opens and reads the folders in expanded_, so that editName below can find the new
    // one.
    if (parent)
        expanded_.insert(*parent);
    // The search is dropped because its flat results would not show the new folder in its place.
    // Signals are blocked so that clear does not reload through searchChanged; the reload below
    // does it.
    if (!query_.isEmpty()) {
        const QSignalBlocker quiet(searchField_);
        searchField_->clear();
        query_.clear();
    }
    reload();
    // Posted before the edit starts: the observer may reload the outline, and a reset would close
    // the open field.
    post();
    editName(*made);
}

void BookmarksWindowController::moveSelected(std::optional<std::int64_t> folder)
{
    common::checkMainThread("BookmarksWindowController::moveSelected");
    for (const Node* node : selectedNodes()) {
        // Items already in the destination are skipped; when both sides are empty, the item is at
        // the top level and stays there.
        if (node->bookmark.parentId == folder || !services().profile)
            continue;
        const std::int64_t id = node->bookmark.id;
        (void)services().profile->run(
            "moving a bookmark", [&](bindings::TavelinStore& store) { store.moveBookmark(id, folder, std::nullopt); });
    }
    // The next reload opens the destination, so the moved items show.
    if (folder)
        expanded_.insert(*folder);
    // After the loop, because a reload set off by this frees the nodes the loop walks.
    post();
}

void BookmarksWindowController::deleteSelected()
{
    common::checkMainThread("BookmarksWindowController::deleteSelected");
    const std::vector<const Node*> nodes = selectedNodes();
    if (nodes.empty())
        return;
    // Ids are copied for the sheet: it is answered later, when the nodes may be gone.
    std::vector<std::int64_t> ids;
    std::vector<const Node*> folders;
    for (const Node* node : nodes) {
        ids.push_back(node->bookmark.id);
        if (node->isFolder())
            folders.push_back(node);
    }
    // The store is asked, not what the outline read earlier.
    const Node* full = nullptr;
    for (const Node* folder : folders)
        if (!listChildren(folder->bookmark.id).empty()) {
            full = folder;
            break;
        }
    if (!full) {
        deleteItems(ids);
        return;
    }
    // Counts the selected folders, empty ones too: one full and two empty give "Delete 3
    // folders?". A single folder is named, and is then the same one as full.
    const QString message = folders.size() == 1
                                ? QStringLiteral("Delete \u201c") + QString::fromStdString(full->bookmark.title) +
                                      QStringLiteral("\u201d?")
                                : QStringLiteral("Delete %1 folders?").arg(folders.size());
    // An earlier sheet is closed with Cancel's answer, so its own ids are left alone.
    if (deleteSheet_)
        deleteSheet_->done(cancelResponse);
    QDialog* sheet = makeDeleteSheet(*this, message);
    deleteSheet_ = sheet;
    QPointer<BookmarksWindowController> self(this);
    connect(sheet, &QDialog::finished, this, [self, ids](int result) {
        if (self && result == deleteResponse)
            self->deleteItems(ids);
    });
    sheet->show();
}

// Posts once after the last deletion, so a large selection does not reload the outline for each
// item.
void BookmarksWindowController::deleteItems(const std::vector<std::int64_t>& ids)
{
    for (const std::int64_t id : ids)
        if (services().profile)
            (void)services().profile->run("deleting a bookmark",
                                          [&](bindings::TavelinStore& store) { store.deleteBookmark(id); });
    post();
}

}  // namespace tavelin::library
