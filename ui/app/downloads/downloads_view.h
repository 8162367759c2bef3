#pragma once
// What a window shows of its downloads: the list (DownloadsView) that opens
// from the downloads button, one DownloadRow per download, newest first, and
// the row's status text. Both views follow the manager and its items as they
// change.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include <QLocale>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tavelin::downloads {
class DownloadItem;
class DownloadManager;
}  // namespace tavelin::downloads

namespace tavelin::downloads {

// What the rows' buttons do besides retrying.
struct DownloadActions {
    // Cancels a running download by its id (the engine then reports it).
    std::function<void(std::uint32_t id)> cancel;
    // Shows the file, selected, in the file manager.
    std::function<void(const QString& path)> reveal;
};

// "1.2 MB of 3.4 MB" while running with a known size, the received size
// without one; the total (else the received size) once complete; "Canceled"
// or "Failed". Sizes in decimal units, as the locale writes them.
[[nodiscard]] QString downloadStatus(const downloads::DownloadItem& item, const QLocale& locale = QLocale());

class DownloadRow final : public QWidget {
public:
    DownloadRow(std::shared_ptr<downloads::DownloadItem> item, std::weak_ptr<downloads::DownloadManager> manager,
                DownloadActions actions, QWidget* parent = nullptr);

    [[nodiscard]] const downloads::DownloadItem& item() const { return *item_; }
    // The one button the state calls for: Cancel, Show in File Manager or Retry.
    [[nodiscard]] QToolButton& button() const { return *button_; }

private:
    void refreshProgress();
    void refreshState();
    void press();

    std::shared_ptr<downloads::DownloadItem> item_;
    std::weak_ptr<downloads::DownloadManager> manager_;
    DownloadActions actions_;
    QLabel* name_;
    QProgressBar* progress_;
    QLabel* status_;
    QToolButton* button_;
};

class DownloadsView final : public QWidget {
public:
    static constexpr int listWidth = 360;
    static constexpr int maximumListHeight = 360;

    DownloadsView(std::shared_ptr<downloads::DownloadManager> manager, DownloadActions actions,
                  QWidget* parent = nullptr);

    [[nodiscard]] QPushButton& clearButton() const { return *clear_; }
    // The rows, in list order.
    [[nodiscard]] const QList<DownloadRow*>& rows() const { return rows_; }

private:
    void rebuild();
    void refreshClear();

    std::shared_ptr<downloads::DownloadManager> manager_;
    DownloadActions actions_;
    QPushButton* clear_;
    QLabel* empty_;
    QWidget* list_;
    QVBoxLayout* column_;
    QList<DownloadRow*> rows_;
};

}  // namespace tavelin::downloads
