#include "ui/app/downloads/download_manager.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/base/url.h"
#include "ui/app/common/main_thread.h"

namespace tavelin::downloads {

namespace {

// The address as the attribute keeps it: parsed and without user name or
// password, which must not be left in the clear on the file.
std::optional<std::string> originOf(const QString& sourceURL)
{
    auto parsed = base::parse_url(sourceURL.toStdString());
    if (!parsed)
        return std::nullopt;
    parsed->username.clear();
    parsed->password.clear();
    return parsed->href();
}

}  // namespace

DownloadItem::DownloadItem(std::uint32_t id, QString sourceURL, QUrl fileURL)
    : id_(id), sourceURL_(std::move(sourceURL)), fileURL_(std::move(fileURL))
{
}

std::optional<double> DownloadItem::fraction() const
{
    if (totalBytes_ < 1)
        return std::nullopt;
    return std::min(1.0, static_cast<double>(receivedBytes_) / static_cast<double>(totalBytes_));
}

void DownloadItem::setReceivedBytes(std::int64_t bytes)
{
    if (bytes == receivedBytes_)
        return;
    receivedBytes_ = bytes;
    emit receivedBytesChanged();
}

void DownloadItem::setTotalBytes(std::int64_t bytes)
{
    if (bytes == totalBytes_)
        return;
    totalBytes_ = bytes;
    emit totalBytesChanged();
}

void DownloadItem::setState(State state)
{
    if (state == state_)
        return;
    state_ = state;
    emit stateChanged();
}

const char* stateName(DownloadItem::State state)
{
    switch (state) {
    case DownloadItem::State::inProgress:
        return "inProgress";
    case DownloadItem::State::complete:
        return "complete";
    case DownloadItem::State::canceled:
        return "canceled";
    case DownloadItem::State::failed:
        return "failed";
    }
    return "inProgress";
}

base::Result<void> writeExtendedAttribute(const QString& path, const std::string& name, const std::string& value)
{
    if (::lsetxattr(QFile::encodeName(path).constData(), name.c_str(), value.data(), value.size(), 0) != 0)
        return base::make_error(base::ErrorCode::io, std::strerror(errno));
    return {};
}

std::optional<QString> userDownloadsFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return std::nullopt;
    return folder;
}

std::shared_ptr<DownloadManager> DownloadManager::create(Services services)
{
    common::checkMainThread("DownloadManager");
    return std::shared_ptr<DownloadManager>(new DownloadManager(std::move(services)),
                                            common::MainThreadDeleter<DownloadManager>());
}

DownloadManager::DownloadManager(Services services)
    : services_(std::move(services)),
      log_(services_.logger, "downloads"),
      dock_(services_.launcherBus.value_or(QDBusConnection::sessionBus()))
{
}

DownloadManager::~DownloadManager() = default;

QString DownloadManager::destinationForDownload(const engine::VXDownload& download, const QString& suggestedName)
{
    common::checkMainThread("DownloadManager");
    const std::optional<QString> folder = services_.folder();
    if (!folder)
        return {};
    const QString path = freeURL(*folder, safeName(suggestedName),
                                 [this](const QString& candidate) { return reserved_.contains(candidate); });
    reserved_.insert(path);
    const QString source = download.originalURL.isEmpty() ? download.url : download.originalURL;
    std::shared_ptr<DownloadItem> item(new DownloadItem(download.identifier, source, QUrl::fromLocalFile(path)),
                                       common::MainThreadDeleter<DownloadItem>());
    items_.insert(items_.begin(), std::move(item));
    log_.info("download " + std::to_string(download.identifier) + " to " + path.toStdString());
    emit itemsChanged();
    refreshDock();
    changed(true);
    return path;
}

void DownloadManager::downloadDidUpdate(const engine::VXDownload& download)
{
    common::checkMainThread("DownloadManager");
    const auto it =
        std::find_if(items_.begin(), items_.end(), [&](const auto& item) { return item->id() == download.identifier; });
    if (it == items_.end() || (*it)->state() != DownloadItem::State::inProgress)
        return;
    // The item stays alive through the signals, whatever their slots do to the list.
    const std::shared_ptr<DownloadItem> item = *it;
    item->setReceivedBytes(download.receivedBytes);
    item->setTotalBytes(download.totalBytes);
    if (download.complete)
        finish(*item, DownloadItem::State::complete);
    else if (download.canceled)
        finish(*item, DownloadItem::State::canceled);
    else if (download.interrupted)
        finish(*item, DownloadItem::State::failed);
    refreshDock();
    changed(false);
}

void DownloadManager::finish(DownloadItem& item, DownloadItem::State state)
{
    item.setState(state);
    const QString path = item.fileURL().toLocalFile();
    // The engine has given up on it and nothing resumes it: what it wrote is
    // removed, so a retry gets the same name back. The path was free when it
    // was chosen, so the file there is the download's own.
    if (state == DownloadItem::State::failed && QFileInfo(path).isFile() && !QFile::remove(path))
        log_.error("could not remove the failed download " + path.toStdString());
    reserved_.erase(path);
    log_.info("download " + std::to_string(item.id()) + " " + stateName(state));
    if (state != DownloadItem::State::complete)
        return;
    quarantine(item);
    if (requestAttention)
        requestAttention();
}

void DownloadManager::quarantine(const DownloadItem& item)
{
    // Linux has no attribute for the downloading program or the kind of
    // download; the origin is what file managers and tools read.
    const std::optional<std::string> origin = originOf(item.sourceURL());
    if (!origin)
        return;
    const QString path = item.fileURL().toLocalFile();
    if (auto written = services_.writeAttribute(path, originAttribute, *origin); !written)
        log_.error("could not quarantine " + path.toStdString() + ": " + written.error().message);
}

void DownloadManager::refreshDock()
{
    const bool running = std::any_of(items_.begin(), items_.end(),
                                     [](const auto& item) { return item->state() == DownloadItem::State::inProgress; });
    dock_.show(running ? std::optional<double>(activeFraction().value_or(0)) : std::nullopt);
}

void DownloadManager::changed(bool started)
{
    if (onChange)
        onChange(started);
}

void DownloadManager::retry(const DownloadItem& item)
{
    common::checkMainThread("DownloadManager");
    if (item.state() != DownloadItem::State::canceled && item.state() != DownloadItem::State::failed)
        return;
    // Copied first: the restart may bring the new item in before this one goes.
    const QString source = item.sourceURL();
    if (!restart || !restart(source))
        return;
    std::erase_if(items_, [&](const auto& candidate) { return candidate.get() == &item; });
    emit itemsChanged();
}

void DownloadManager::clearFinished()
{
    common::checkMainThread("DownloadManager");
    const auto removed =
        std::erase_if(items_, [](const auto& item) { return item->state() != DownloadItem::State::inProgress; });
    if (removed > 0)
        emit itemsChanged();
    changed(false);
}

std::optional<double> DownloadManager::activeFraction() const
{
    std::int64_t received = 0;
    std::int64_t total = 0;
    for (const auto& item : items_) {
        if (item->state() != DownloadItem::State::inProgress || item->totalBytes() <= 0)
            continue;
        received += item->receivedBytes();
        total += item->totalBytes();
    }
    if (total <= 0)
        return std::nullopt;
    return std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
}

}  // namespace tavelin::downloads
