#pragma once
// The downloads of one run. DownloadManager is the engine's download delegate:
// it names each file in the user's Downloads folder (never over an existing
// entry, never twice while running), keeps one DownloadItem per download,
// marks a finished file with where it came from (the extended attribute
// user.xdg.origin.url), shows the combined progress on the launcher entry
// and lets the user retry and clear. Nothing is stored: every run starts empty.
//
// Threads: main thread only, asserted; the engine reports downloads there.
// Made as a shared_ptr (the engine holds it weakly), deleted on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QUrl>

#include "core/base/log.h"
#include "core/base/result.h"
#include "ui/app/downloads/dock_progress.h"
#include "ui/engine/download.h"

namespace tavelin::downloads {

class DownloadManager;

// One download. Its byte counts and state change only through the manager,
// each with its own signal, sent only for a value that differs.
class DownloadItem final : public QObject {
    Q_OBJECT
public:
    enum class State : std::uint8_t { inProgress, complete, canceled, failed };

    [[nodiscard]] std::uint32_t id() const { return id_; }
    // The address the download came from.
    [[nodiscard]] const QString& sourceURL() const { return sourceURL_; }
    // Where the file is written.
    [[nodiscard]] const QUrl& fileURL() const { return fileURL_; }
    [[nodiscard]] std::int64_t receivedBytes() const { return receivedBytes_; }
    // 0 or less while the size is not known.
    [[nodiscard]] std::int64_t totalBytes() const { return totalBytes_; }
    [[nodiscard]] State state() const { return state_; }
    // received / total, at most 1; absent while the size is not known.
    [[nodiscard]] std::optional<double> fraction() const;

signals:
    void receivedBytesChanged();
    void totalBytesChanged();
    void stateChanged();

private:
    friend class DownloadManager;
    DownloadItem(std::uint32_t id, QString sourceURL, QUrl fileURL);
    void setReceivedBytes(std::int64_t bytes);
    void setTotalBytes(std::int64_t bytes);
    void setState(State state);

    std::uint32_t id_;
    QString sourceURL_;
    QUrl fileURL_;
    std::int64_t receivedBytes_ = 0;
    std::int64_t totalBytes_ = 0;
    State state_ = State::inProgress;
};

// The case name of a state, as the log writes it.
[[nodiscard]] const char* stateName(DownloadItem::State state);

// Sets the extended attribute `name` of the file at `path` (not through a
// link) to `value`; the error's message says why not.
using AttributeWriter =
    std::function<base::Result<void>(const QString& path, const std::string& name, const std::string& value)>;
[[nodiscard]] base::Result<void> writeExtendedAttribute(const QString& path, const std::string& name,
                                                        const std::string& value);

// The user's Downloads folder, made when missing; absent when there is none
// or it cannot be made.
[[nodiscard]] std::optional<QString> userDownloadsFolder();

class DownloadManager final : public QObject, public engine::VXDownloadDelegate {
    Q_OBJECT
public:
    static constexpr char originAttribute[] = "user.xdg.origin.url";

    struct Services {
        std::shared_ptr<base::Logger> logger;
        std::function<std::optional<QString>()> folder = userDownloadsFolder;
        AttributeWriter writeAttribute = writeExtendedAttribute;
        // The launcher entry's bus; absent: the session bus.
        std::optional<QDBusConnection> launcherBus;
    };

    [[nodiscard]] static std::shared_ptr<DownloadManager> create(Services services);
    ~DownloadManager() override;

    // Newest first.
    [[nodiscard]] const std::vector<std::shared_ptr<DownloadItem>>& items() const { return items_; }
    // Starts a new download of the address; true when it could. Unset: false.
    std::function<bool(const QString& url)> restart;
    // After each change of the list or of a running download; true when a
    // download has just started.
    std::function<void(bool started)> onChange;
    // Asks for the user's attention when a download completes; unset: nothing.
    std::function<void()> requestAttention;

    // The paths handed out whose downloads have not ended.
    [[nodiscard]] const std::set<QString>& reserved() const { return reserved_; }
    [[nodiscard]] const DockProgress& dock() const { return dock_; }

    // VXDownloadDelegate.
    QString destinationForDownload(const engine::VXDownload& download, const QString& suggestedName) override;
    void downloadDidUpdate(const engine::VXDownload& download) override;

    // Starts a canceled or failed item again; when that could start, the item
    // leaves the list and the new download arrives as a new item.
    void retry(const DownloadItem& item);
    // Removes every item that is not running.
    void clearFinished();
    // Received over total bytes of the running downloads of known size, at
    // most 1; absent when there is none.
    [[nodiscard]] std::optional<double> activeFraction() const;

    // A file name from the engine's suggestion: its last "/" piece, ":" as "-",
    // trimmed, and never empty or beginning with "." ("download" goes before).
    [[nodiscard]] static QString safeName(const QString& suggestedName);
    // The first free path for `name` in `folder`: the name, else "base n.ext"
    // (or "base n") for n from 2. A path is taken when `taken` says so or any
    // directory entry is there, a dangling link included.
    [[nodiscard]] static QString freeURL(const QString& folder, const QString& name,
                                         const std::function<bool(const QString&)>& taken);

signals:
    // The list itself changed: an item came or went.
    void itemsChanged();

private:
    explicit DownloadManager(Services services);
    void finish(DownloadItem& item, DownloadItem::State state);
    void quarantine(const DownloadItem& item);
    void refreshDock();
    void changed(bool started);

    Services services_;
    base::Log log_;
    std::vector<std::shared_ptr<DownloadItem>> items_;
    std::set<QString> reserved_;
    DockProgress dock_;
};

}  // namespace tavelin::downloads
