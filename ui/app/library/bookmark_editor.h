#pragma once
// BookmarkEditor: the popup shown when the user bookmarks the page: a
// heading, the bookmark's name and folder, Remove and Done. It is a
// Qt::Popup widget, so a click elsewhere or Escape closes it; every close
// saves what was changed (Done, Return, Escape, a click elsewhere), except
// after Remove, which deletes the bookmark and stores nothing more. An
// Escape in the open folder list closes only the list.
//
// Threads: main thread only.

#include <memory>
#include <optional>

#include <QWidget>

#include "bindings_generated.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tavelin::tabs {
class NotificationHub;
class Profile;
}  // namespace tavelin::tabs

namespace tavelin::library {

class BookmarkEditor final : public QWidget {
public:
    static constexpr int nameWidth = 240;

    // Edits `bookmark`, just added for the page when `isNew`. `profile` and
    // `notifications` may be null (writes then do nothing; nothing is posted).
    // The popup is not shown yet; it deletes itself once closed.
    BookmarkEditor(bindings::FfiBookmark bookmark, bool isNew, std::shared_ptr<tabs::Profile> profile,
                   std::shared_ptr<tabs::NotificationHub> notifications, QWidget* parent = nullptr);
    ~BookmarkEditor() override;

    // The bookmark as this editor last stored it.
    [[nodiscard]] const bindings::FfiBookmark& bookmark() const { return bookmark_; }
    [[nodiscard]] bool isNew() const { return isNew_; }
    [[nodiscard]] bool removed() const { return removed_; }
    [[nodiscard]] QLabel& heading() const { return *heading_; }
    [[nodiscard]] QLineEdit& nameField() const { return *nameField_; }
    [[nodiscard]] QComboBox& folderPopup() const { return *folderPopup_; }
    [[nodiscard]] QPushButton& removeButton() const { return *remove_; }
    [[nodiscard]] QPushButton& doneButton() const { return *done_; }

    // Stores a new trimmed, non-empty name and a new folder (at its end),
    // posting "tavelin.bookmarksDidChange" once when either was written;
    // nothing after Remove.
    void save();
    // Saves and closes.
    void done();
    // Deletes the bookmark, posts, and closes.
    void remove();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // When the Escape that closed the open folder list was pressed.
    std::optional<quint64> listEscape_;
    bindings::FfiBookmark bookmark_;
    const bool isNew_;
    std::shared_ptr<tabs::Profile> profile_;
    std::shared_ptr<tabs::NotificationHub> notifications_;
    bool removed_ = false;
    QLabel* heading_;
    QLineEdit* nameField_;
    QComboBox* folderPopup_;
    QPushButton* remove_;
    QPushButton* done_;
};

}  // namespace tavelin::library
