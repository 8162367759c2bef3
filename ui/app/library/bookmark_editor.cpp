/*
 * Edits one bookmark in a popup that stores changes as it goes away. The constructor puts the
 * title and folder into widgets; save() compares the widgets with bookmark_, sends the differences
 * to the store and takes them into bookmark_, so a repeated call finds nothing to do. That matters
 * because done() saves and then closes, and hiding the popup makes hideEvent() save again.
 * remove() sets removed_ before closing, which turns those later saves off. eventFilter() and
 * keyPressEvent() work as a pair through listEscape_ to tell an Escape for the open folder list
 * from one for the editor.
 */
#include "ui/app/library/bookmark_editor.h"

#include <utility>

#include <QAbstractItemView>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/library/bookmark_folders.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library {

namespace {

QLabel* gridLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // QLabel otherwise guesses the format and would render text that looks like markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The item standing for `parent`: the first with that folder id, for the
// top level the first without one, else the first item.
int itemFor(const QComboBox& box, std::optional<std::int64_t> parent)
{
    // Comparing optionals covers both cases at once: two empty ones are equal, so an absent parent
    // matches the item without an id.
    for (int i = 0; i < box.count(); ++i)
        if (BookmarkFolders::folderOf(box.itemData(i)) == parent)
            return i;
    // -1 is QComboBox's "no selection", the only index an empty box can have.
    return box.count() > 0 ? 0 : -1;
}

}  // namespace

BookmarkEditor::BookmarkEditor(bindings::FfiBookmark bookmark, bool isNew, std::shared_ptr<tabs::Profile> profile,
                               std::shared_ptr<tabs::NotificationHub> notifications, QWidget* parent)
    : QWidget(parent, Qt::Popup),
      bookmark_(std::move(bookmark)),
      isNew_(isNew),
      profile_(std::move(profile)),
      notifications_(std::move(notifications))
{
    common::checkMainThread("BookmarkEditor");
    setObjectName(QStringLiteral("tavelin.bookmarkEditor"));
    // Closing posts a deferred delete, so whoever keeps a pointer past a close needs a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);

    heading_ = new QLabel(isNew_ ? QStringLiteral("Bookmark Added") : QStringLiteral("Edit Bookmark"), this);
    heading_->setTextFormat(Qt::PlainText);
    QFont bold = heading_->font();
    bold.setBold(true);
    heading_->setFont(bold);

    nameField_ = new QLineEdit(QString::fromStdString(bookmark_.title), this);
    nameField_->setAccessibleName(QStringLiteral("Bookmark name"));
    nameField_->setFixedWidth(nameWidth);
    nameField_->setCursorPosition(0);
    folderPopup_ = new QComboBox(this);
    folderPopup_->setAccessibleName(QStringLiteral("Folder"));
    // A null profile still gives the box its "Bookmarks" item. The box must be filled before the
    // next line can look up the folder's index.
    BookmarkFolders::fill(*folderPopup_, profile_.get(), {});
    folderPopup_->setCurrentIndex(itemFor(*folderPopup_, bookmark_.parentId));
    // The open list closes on its Escape before the key is delivered; the
    // key then comes to this popup, which must not close too.
    folderPopup_->view()->installEventFilter(this);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(10);
    grid->addWidget(gridLabel(QStringLiteral("Name:"), this), 0, 0, Qt::AlignRight | Qt::AlignBaseline);
    grid->addWidget(nameField_, 0, 1, Qt::AlignBaseline);
    grid->addWidget(gridLabel(QStringLiteral("Folder:"), this), 1, 0, Qt::AlignRight | Qt::AlignBaseline);
    grid->addWidget(folderPopup_, 1, 1, Qt::AlignBaseline);

    remove_ = new QPushButton(QStringLiteral("Remove"), this);
    remove_->setAutoDefault(false);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(remove_);
    buttons->addStretch();
    buttons->addWidget(done_);

    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    stack->setContentsMargins(18, 16, 18, 16);
    stack->addWidget(heading_);
    stack->addLayout(grid);
    stack->addLayout(buttons);
    // Keeps the popup at its layout's size hint, so it cannot be resized.
    stack->setSizeConstraint(QLayout::SetFixedSize);

    // Qt acts on a default button only inside a QDialog, and this is a plain popup, so Return
    // needs its own connection.
    connect(nameField_, &QLineEdit::returnPressed, this, &BookmarkEditor::done);
    connect(done_, &QPushButton::clicked, this, &BookmarkEditor::done);
    connect(remove_, &QPushButton::clicked, this, &BookmarkEditor::remove);
}

BookmarkEditor::~BookmarkEditor() = default;

void BookmarkEditor::save()
{
    common::checkMainThread("BookmarkEditor::save");
    if (removed_)
        return;
    const QString title = nameField_->text().trimmed();
    // Without a current item the bookmark counts as being at the top level.
    const std::optional<std::int64_t> parent =
        folderPopup_->currentIndex() < 0 ? std::nullopt : BookmarkFolders::folderOf(folderPopup_->currentData());
    // One flag for both writes, so a rename together with a move posts once.
    bool stored = false;
    // A blank name is ignored: the old one stays.
    if (!title.isEmpty() && title.toStdString() != bookmark_.title) {
        const std::string newTitle = title.toStdString();
        if (profile_)
            (void)profile_->run("renaming a bookmark", [&](bindings::TavelinStore& store) {
                store.updateBookmark(bookmark_.id, newTitle, bookmark_.url);
            });
        // Kept even when the write failed, so nothing is tried twice.
        bookmark_.title = newTitle;
        stored = true;
    }
    if (parent != bookmark_.parentId) {
        if (profile_)
            (void)profile_->run("moving a bookmark", [&](bindings::TavelinStore& store) {
                // The last argument gives no position, which puts the bookmark at the end of its
                // new folder.
                store.moveBookmark(bookmark_.id, parent, std::nullopt);
            });
        bookmark_.parentId = parent;
        stored = true;
    }
    if (stored && notifications_)
        notifications_->post(tabs::bookmarksDidChange);
}

void BookmarkEditor::done()
{
    save();
    close();
}

void BookmarkEditor::remove()
{
    common::checkMainThread("BookmarkEditor::remove");
    // Must be set before close(): hiding the popup calls save(), which would otherwise write
    // pending edits to a bookmark already deleted.
    removed_ = true;
    if (profile_)
        (void)profile_->run("removing a bookmark",
                            [&](bindings::TavelinStore& store) { store.deleteBookmark(bookmark_.id); });
    if (notifications_)
        notifications_->post(tabs::bookmarksDidChange);
    close();
}

void BookmarkEditor::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Typing replaces the name at once.
    nameField_->setFocus(Qt::PopupFocusReason);
    nameField_->selectAll();
}

bool BookmarkEditor::eventFilter(QObject* watched, QEvent* event)
{
    // Qt sends ShortcutOverride ahead of the key press itself, while the list is still visible.
    // The timestamp is kept because both events of one key stroke share it; the event is only
    // observed here, not consumed.
    if (watched == folderPopup_->view() && event->type() == QEvent::ShortcutOverride &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel) && folderPopup_->view()->isVisible())
        listEscape_ = static_cast<QKeyEvent*>(event)->timestamp();
    return QWidget::eventFilter(watched, event);
}

void BookmarkEditor::keyPressEvent(QKeyEvent* event)
{
    // An Escape that closed the open folder list, or one it let through
    // (its box has the keys), closes the list only; the popup's own Escape
    // closes the editor.
    const bool closedList = listEscape_ == event->timestamp();
    // The mark serves one key press only, so the next Escape reaches the base class, which closes
    // a popup on Cancel.
    listEscape_.reset();
    if (event->matches(QKeySequence::Cancel) && (closedList || folderPopup_->view()->isVisible())) {
        folderPopup_->hidePopup();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BookmarkEditor::hideEvent(QHideEvent* event)
{
    // Every way a popup closes ends here: a click elsewhere, Escape, Done.
    save();
    QWidget::hideEvent(event);
}

}  // namespace tavelin::library
