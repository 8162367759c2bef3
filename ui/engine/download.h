#pragma once
// Downloads as the engine reports them: a snapshot value per change, and the
// one delegate that chooses where each download goes and hears of every
// change until it ends. Included through ui/engine/engine.h.
//
// Threads: main thread only, like every delegate call.

#include <cstdint>

#include <QString>

namespace tavelin::engine {

// One download at one moment. A fresh value is made for every report, so
// `identifier` is the key that ties the reports of one download together.
struct VXDownload {
    bool inProgress = false;
    bool complete = false;
    bool canceled = false;
    bool interrupted = false;
    std::uint32_t identifier = 0;
    QString url;          // the current URL, after any redirects
    QString originalURL;  // "": the engine gives only the URL after redirects
    QString mimeType;
    QString fullPath;  // the destination
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = -1;  // -1 while unknown

    friend bool operator==(const VXDownload&, const VXDownload&) = default;
};

class VXDownloadDelegate {
public:
    virtual ~VXDownloadDelegate() = default;
    // Where to save the download, as a full path; "" means the download is
    // cancelled and nothing more is heard of it. No dialog is ever shown.
    virtual QString destinationForDownload(const VXDownload& download, const QString& suggestedName) = 0;
    // A download that got a destination changed; the last report of each
    // (complete, canceled or interrupted) comes once.
    virtual void downloadDidUpdate(const VXDownload& download) = 0;
};

}  // namespace tavelin::engine
