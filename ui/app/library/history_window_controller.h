#pragma once
// HistoryWindowController: the History window. The pages the user and the
// agents visited, newest first under a heading per day; a search field; a
// page of 300 older visits loaded as the list nears its end; opening,
// copying and deleting entries; and the Clear History sheet. Made once, on
// first use, and kept: closing only hides it. Everything comes from the
// profile store; changes are announced with "tavelin.historyDidChange",
// which the window also observes (one reload 0.3 s after a burst).
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>

#include "ui/app/library/history_clearing.h"
#include "ui/app/library/history_model.h"
#include "ui/app/library/library_window.h"
#include "ui/app/tabs/notification_hub.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QTimer;
class QToolBar;

namespace tavelin::library {

class HistoryTableView;

class HistoryWindowController final : public LibraryWindow {
public:
    static constexpr char frameKey[] = "frames/tavelin.history";
    static constexpr std::uint32_t pageSize = 300;
    static constexpr std::chrono::milliseconds reloadDelay{300};

    // `open` opens an address in a new tab. `clock` gives the present (the
    // days' names and the clearing); empty, the system clock.
    HistoryWindowController(LibraryServices services, std::function<void(const QString&)> open,
                            HistoryClearing::Clock clock = {});
    ~HistoryWindowController() override;

    // Reloads, shows and raises the window and puts the focus in the search field.
    void showWindow();

    // The actions; each applies to the clicked row while its menu or double
    // click is handled, else to the selection, in row order.
    void openSelected();
    void copyAddress();
    void deleteSelected();
    void clearHistory();
    void searchChanged(const QString& text);

    // LibraryWindow: Edit > Delete.
    [[nodiscard]] bool canDeleteSelection() const override;
    void deleteSelection() override { deleteSelected(); }

    [[nodiscard]] HistoryTableView& table() const { return *table_; }
    [[nodiscard]] HistoryModel& model() const { return *model_; }
    [[nodiscard]] QLineEdit& searchField() const { return *searchField_; }
    [[nodiscard]] QLabel& emptyLabel() const { return *emptyLabel_; }
    [[nodiscard]] QToolBar& toolbar() const { return *toolbar_; }
    [[nodiscard]] QMenu& rowMenu() const { return *rowMenu_; }
    [[nodiscard]] bool canLoadMore() const { return canLoadMore_; }
    [[nodiscard]] const QString& query() const { return query_; }
    // The items the actions apply to now, top to bottom.
    [[nodiscard]] std::vector<HistoryItem> selectedItems() const;

private:
    void makeContent();
    void reload();
    void loadMore();
    void setItems(const std::vector<HistoryItem>& items, bool appending);
    void historyChanged();
    void queueLoadMore();
    [[nodiscard]] QDateTime now() const;
    // Selects `rows` (whole rows), replacing the selection.
    void selectRows(const std::vector<int>& rows);

    std::function<void(const QString&)> open_;
    HistoryClearing::Clock clock_;
    HistoryModel* model_;
    HistoryTableView* table_;
    QToolBar* toolbar_;
    QLineEdit* searchField_;
    QLabel* emptyLabel_;
    QMenu* rowMenu_;
    QAction* openAction_;
    QAction* copyAction_;
    QAction* deleteAction_;
    QTimer* reloadTimer_;
    QString query_;
    bool canLoadMore_ = false;
    bool loadQueued_ = false;
    tabs::NotificationHub::Token observer_ = 0;
};

}  // namespace tavelin::library
