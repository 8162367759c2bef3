#pragma once
// FeedUpdater: the application-update framework of this build. It reads a
// signed JSON feed over HTTPS (see update_feed.h), downloads the archive it
// names with its size and SHA-256 checked, unpacks it beside the program's
// folder and swaps the two folders at quit, or at once with a restart.
// Checks run every 24 hours while automatic checks are on; the settings and
// the last check's date live in QSettings under "tavelin.updates/". Updates
// are downloaded and installed only when this user may write the program
// folder's parent; otherwise its window gives the archive's address.
//
// Threads: main thread only (asserted); unpacking runs on a pool of its own
// and reports back to the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include "core/base/result.h"
#include "ui/app/updates/update_feed.h"
#include "ui/app/updates/update_framework.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QSettings;
class QUrl;

namespace tavelin::updates {

class UpdateWindow;

struct FeedUpdaterOptions {
    // The running version, compared with the feed's.
    QString version;
    // The folder the update replaces, and the program inside it (relative)
    // that an update must hold and a restart starts.
    QString programFolder;
    QString programFile = QStringLiteral("bin/tavelin");
    // Where the settings live; null: the application's QSettings. Borrowed.
    QSettings* settings = nullptr;
    // For the feed and its signature as a whole; for the archive, the
    // longest wait for its next bytes.
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds checkInterval{std::chrono::hours(24)};
    // Trusted roots; empty: the system's (tests give their own authority).
    QList<QSslCertificate> caCertificates;
    // Asked beside canReplaceProgramFolder() before anything is downloaded
    // (tests stand in for a parent this user cannot write); none: not asked.
    std::function<bool(const QString& programFolder)> canReplace;
    // Starts the new program and quits; default: the program file, then
    // QCoreApplication::quit().
    std::function<void()> restart;
};

class FeedUpdater final : public QObject, public UpdateFramework {
    Q_OBJECT

public:
    // Read at most this much of the feed and of its signature.
    static constexpr qint64 maxFeedBytes = 1024 * 1024;

    // `entries` holds the feed's address (updateFeedEntry) and the key
    // (updateKeyEntry); a missing or bad one makes every cycle abort with
    // its error.
    FeedUpdater(const QVariantMap& entries, FeedUpdaterOptions options);
    ~FeedUpdater() override;

    // The factory the application is given: options from the running
    // program (version, its folder, the application's settings).
    [[nodiscard]] static UpdateFrameworkFactory factory(QString version);

    void makeController(UpdaterDelegate& updaterDelegate, UserDriverDelegate& userDriverDelegate) override;
    void startUpdater() override;
    [[nodiscard]] std::optional<QDateTime> lastUpdateCheckDate() const override;
    [[nodiscard]] bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    [[nodiscard]] bool automaticallyDownloadsUpdates() const override;
    void setAutomaticallyDownloadsUpdates(bool on) override;
    void checkForUpdates() override;

    // Installs a staged update without restarting; connected to the
    // application's aboutToQuit.
    void applicationWillQuit();

    // The window of the user-initiated check while it is open (for tests).
    [[nodiscard]] UpdateWindow* window() const;

private:
    enum class Check { scheduled, user };

    void scheduleNextCheck();
    void startCycle(Check kind);
    void fetch(const QString& url, qint64 maxBytes, std::function<void(base::Result<QByteArray>)> done);
    [[nodiscard]] QNetworkRequest request(const QUrl& url) const;
    void feedArrived(Check kind, base::Result<UpdateFeed> feed);
    void endCycle(const std::optional<QString>& error);
    void abortCycle(Check kind, const QString& error);
    void download(const UpdateFeed& feed, std::function<void(base::Result<void>)> done);
    void staged(const UpdateFeed& feed);
    void installNow();
    base::Result<void> install();
    void ensureWindow();
    void showWindow(const UpdateFeed& feed);
    // The update the window showed is handled no more.
    void endShownUpdate();
    void installFromWindow(const UpdateFeed& feed);
    [[nodiscard]] bool canInstall() const;
    [[nodiscard]] QSettings& settings() const;

    const QString feedUrl_;
    const QString key_;
    FeedUpdaterOptions options_;
    std::unique_ptr<QSettings> ownSettings_;
    UpdaterDelegate* updaterDelegate_ = nullptr;
    UserDriverDelegate* userDriverDelegate_ = nullptr;
    QNetworkAccessManager* network_;
    QTimer schedule_;
    bool started_ = false;
    bool cycleRunning_ = false;
    bool userAsked_ = false;
    // The update unpacked beside the program folder, waiting for quit.
    std::optional<UpdateFeed> staged_;
    bool installed_ = false;
    QPointer<UpdateWindow> window_;
    std::optional<UpdateItem> shownItem_;
    QMetaObject::Connection installRequested_;
    QMetaObject::Connection laterRequested_;
    QThreadPool unpacking_;  // last: its destructor waits for a running unpack
};

}  // namespace tavelin::updates
