#pragma once
// The favicons of one sidebar or panel, fetched over one network session of its own.
// Each address is loaded at most once for the loader's life: an icon is
// kept, a failure is remembered and never retried. Only http and https
// addresses are fetched. A load fails when the answer is no 2xx HTTP
// response, its body is no image, is shorter than its head announced,
// passes 1 MiB (the transfer is broken off as soon as it does) or is not
// whole within the deadline. A request whose connection fails or drops
// before any of the body arrived is sent once more within the same
// deadline, as a browser does; this matters since, when one connection to a
// host drops, Qt may fail the requests waiting for a connection there too,
// unsent.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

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
        QUrl address;
        QDeadlineTimer deadline;
        QNetworkReply* reply = nullptr;
        QByteArray body{};
        bool retried = false;
    };

    void send(const QString& url, Load& load);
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
