#pragma once
// The favicons of one sidebar or panel, fetched over one network session of its own.
// Each address is fetched at most once for the loader's life: an icon is
// kept, a failure is remembered and never retried. Only http and https
// addresses are fetched. A load fails when the answer is no 2xx HTTP
// response, its body is no image, passes 1 MiB (the transfer is broken off
// as soon as it does) or is not whole within the deadline.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>

class QNetworkReply;

namespace tavelin::tabs {

class FaviconLoader final {
public:
    static constexpr qint64 bodyLimit = 1 << 20;
    static constexpr std::chrono::milliseconds defaultDeadline{30'000};

    explicit FaviconLoader(std::chrono::milliseconds deadline = defaultDeadline);
    // Loads still running are dropped without a word.
    ~FaviconLoader();

    FaviconLoader(const FaviconLoader&) = delete;
    FaviconLoader& operator=(const FaviconLoader&) = delete;

    // Called once per address whose icon arrived, after it is kept: whoever
    // shows that address refreshes.
    std::function<void(const QString& url)> onLoaded;

    // Starts fetching `url` unless it is kept, loading or failed already, or
    // is no http or https address (nothing is remembered for those).
    void load(const QString& url);

    // The kept icon of `url`, if any.
    [[nodiscard]] std::optional<QImage> favicon(const QString& url) const;
    [[nodiscard]] bool isLoading(const QString& url) const { return loading_.contains(url); }
    [[nodiscard]] bool hasFailed(const QString& url) const { return failed_.contains(url); }

private:
    struct Load {
        QNetworkReply* reply = nullptr;
        QByteArray body;
    };

    void receive(const QString& url);
    void complete(const QString& url);
    void fail(const QString& url);

    const std::chrono::milliseconds deadline_;
    QNetworkAccessManager network_;
    QHash<QString, QImage> favicons_;
    QHash<QString, Load> loading_;
    QSet<QString> failed_;
    // The receiver of every reply's signals; declared last so it goes first,
    // before the replies abort and while the tables above still exist.
    QObject replies_;
};

}  // namespace tavelin::tabs
