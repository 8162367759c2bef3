/*
 * Turns Qt WebEngine's download objects into VXDownload reports for one delegate. The profile's
 * signal enters at requested(), which settles a destination, records the download under its id and
 * connects its change signals. Those signals enter changed(), which takes a snapshot and passes it
 * on. tracked_ is the state they share: an entry lives from acceptance until an end state or the
 * loss of its request object, and cancel() acts only on what it finds there.
 */
#include "ui/engine/download_bridge.h"

#include <QDir>
#include <QFileInfo>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

namespace tavelin::engine {

VXDownload snapshotOf(const QWebEngineDownloadRequest& request)
{
    const QWebEngineDownloadRequest::DownloadState state = request.state();
    return VXDownload{
        .inProgress = state == QWebEngineDownloadRequest::DownloadInProgress,
        .complete = state == QWebEngineDownloadRequest::DownloadCompleted,
        .canceled = state == QWebEngineDownloadRequest::DownloadCancelled,
        .interrupted = state == QWebEngineDownloadRequest::DownloadInterrupted,
        .identifier = request.id(),
        .url = request.url().toString(QUrl::FullyEncoded),
        .originalURL = QString(),
        .mimeType = request.mimeType(),
        .fullPath = QDir(request.downloadDirectory()).filePath(request.downloadFileName()),
        .receivedBytes = request.receivedBytes(),
        .totalBytes = request.totalBytes(),
    };
}

DownloadBridge::DownloadBridge(QWebEngineProfile& profile) : context_(std::make_unique<QObject>())
{
    // context_ is the receiver of every connection the bridge makes, so destroying it drops them
    // all and no signal can reach a bridge that is gone.
    QObject::connect(&profile, &QWebEngineProfile::downloadRequested, context_.get(),
                     [this](QWebEngineDownloadRequest* request) { requested(request); });
}

DownloadBridge::~DownloadBridge() = default;

void DownloadBridge::requested(QWebEngineDownloadRequest* request)
{
    const std::uint32_t id = request->id();
    QString path;
    bool updated = false;
    if (const auto known = tracked_.find(id); known != tracked_.end()) {
        // The engine resumes a transfer that broke off by asking again: it
        // keeps the destination it has, and the delegate hears of no new one.
        path = known->second.path;
        updated = known->second.updated;
        if (known->second.request && known->second.request != request)
            QObject::disconnect(known->second.request.data(), nullptr, context_.get(), nullptr);
    } else {
        const std::shared_ptr<VXDownloadDelegate> delegate = delegate_.lock();
        path = delegate ? delegate->destinationForDownload(snapshotOf(*request), request->suggestedFileName())
                        : QString();
    }
    if (path.isEmpty()) {
        // Nobody takes it: the engine goes no further with it.
        request->cancel();
        return;
    }
    // The same request object may be offered again; without this its signals would be connected
    // twice and each change reported twice.
    QObject::disconnect(request, nullptr, context_.get(), nullptr);
    tracked_.insert_or_assign(id, Tracked{request, path, updated});
    const auto change = [this, id] { changed(id); };
    QObject::connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, context_.get(), change);
    QObject::connect(request, &QWebEngineDownloadRequest::totalBytesChanged, context_.get(), change);
    QObject::connect(request, &QWebEngineDownloadRequest::stateChanged, context_.get(), change);
    // Qt takes the directory and the name apart, and only before accept(): /home/u/chosen/a.bin
    // becomes /home/u/chosen and a.bin.
    const QFileInfo file(path);
    request->setDownloadDirectory(file.absolutePath());
    request->setDownloadFileName(file.fileName());
    request->accept();
}

void DownloadBridge::changed(std::uint32_t id)
{
    const auto it = tracked_.find(id);
    if (it == tracked_.end())
        return;
    if (!it->second.request) {
        tracked_.erase(it);  // Qt deleted it without an end state
        return;
    }
    const VXDownload download = snapshotOf(*it->second.request);
    // An ended download leaves tracked_ before the delegate hears of it, so its end is reported
    // once and a cancel() from inside that report finds nothing.
    if (download.complete || download.canceled || download.interrupted) {
        QObject::disconnect(it->second.request.data(), nullptr, context_.get(), nullptr);
        tracked_.erase(it);
    } else {
        // Set before the delegate is called, so that it may cancel from inside the very first
        // report.
        it->second.updated = true;
    }
    // The delegate may cancel or start downloads from here; nothing above is
    // used after the call.
    if (const std::shared_ptr<VXDownloadDelegate> delegate = delegate_.lock())
        delegate->downloadDidUpdate(download);
}

void DownloadBridge::cancel(std::uint32_t id)
{
    const auto it = tracked_.find(id);
    if (it == tracked_.end() || !it->second.updated || !it->second.request)
        return;
    it->second.request->cancel();
}

}  // namespace tavelin::engine
