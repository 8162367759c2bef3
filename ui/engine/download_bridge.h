#pragma once
// The one handler of the profile's downloads: asks the download delegate
// where each goes, accepts or cancels it, and reports every change of an
// accepted one until it ends. Internal to ui/engine.
//
// Threads: main thread only; Qt announces downloads there.

#include <cstdint>
#include <map>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "ui/engine/download.h"

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace tavelin::engine {

// A snapshot of `request` as it is now.
VXDownload snapshotOf(const QWebEngineDownloadRequest& request);

class DownloadBridge {
public:
    // Handles every download of `profile`, which must outlive the bridge.
    explicit DownloadBridge(QWebEngineProfile& profile);
    ~DownloadBridge();

    DownloadBridge(const DownloadBridge&) = delete;
    DownloadBridge& operator=(const DownloadBridge&) = delete;

    // Held weakly: a delegate that is gone counts as none.
    void setDelegate(std::weak_ptr<VXDownloadDelegate> delegate) { delegate_ = std::move(delegate); }
    [[nodiscard]] std::shared_ptr<VXDownloadDelegate> delegate() const { return delegate_.lock(); }

    // Cancels a tracked download that has been reported at least once; an
    // unknown, ended or not yet reported one is left alone. The cancellation
    // is reported like any other change.
    void cancel(std::uint32_t id);

private:
    struct Tracked {
        QPointer<QWebEngineDownloadRequest> request;
        QString path;          // the destination, kept when the engine asks again
        bool updated = false;  // reported at least once since it was accepted
    };

    void requested(QWebEngineDownloadRequest* request);
    void changed(std::uint32_t id);

    std::unique_ptr<QObject> context_;  // holds the connections
    std::weak_ptr<VXDownloadDelegate> delegate_;
    std::map<std::uint32_t, Tracked> tracked_;
};

}  // namespace tavelin::engine
