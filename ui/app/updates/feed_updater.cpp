/*
 * Runs update checks as cycles, one at a time, that finish in endCycle(), and installs what they
 * find. The timer or the user starts a cycle; fetch() brings the feed and then its signature, and
 * feedArrived() chooses between ending, showing the window and downloading. download() checks the
 * archive as it arrives and unpacks it on a pool thread, then reports back on the main thread;
 * staged_ then names the update that install() swaps in. The window's install button is a second
 * way in, downloading and installing outside a cycle. makeController() must come before the first
 * check, because feedArrived() calls the delegates directly.
 */
#include "ui/app/updates/feed_updater.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrl>

#include "ui/app/common/main_thread.h"
#include "ui/app/updates/update_install.h"
#include "ui/app/updates/update_window.h"

namespace tavelin::updates {
namespace {

constexpr char automaticChecksKey[] = "tavelin.updates/automaticChecks";
constexpr char automaticDownloadsKey[] = "tavelin.updates/automaticDownloads";
constexpr char lastCheckKey[] = "tavelin.updates/lastCheck";

// Returns the bare unexpected, which converts to a Result of whichever value type the caller
// needs.
tl::unexpected<base::Error> failure(base::ErrorCode code, const QString& message)
{
    return base::make_error(code, message.toStdString());
}

QString text(const base::Error& error)
{
    return QString::fromStdString(error.message);
}

std::filesystem::path localPath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Why a finished reply failed, or nothing when it brought a whole answer.
std::optional<QString> replyProblem(QNetworkReply& reply, bool timedOut, std::chrono::milliseconds timeout)
{
    // The order picks the most telling message. Our own abort() also leaves an error on the reply,
    // so the timeout is tested first, and an HTTP status of 400 or more goes before Qt's wording
    // of the same failure.
    if (timedOut)
        return QStringLiteral("no answer within %1 s").arg(timeout.count() / 1000.0);
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400)
        return QStringLiteral("HTTP status %1").arg(status);
    if (reply.error() == QNetworkReply::InsecureRedirectError)
        return QStringLiteral("redirected to an address that is not https");
    if (reply.error() != QNetworkReply::NoError)
        return reply.errorString();
    // Success here means exactly 200; a 204, for one, brings no Qt error but no feed or archive
    // either.
    if (status != 200)
        return QStringLiteral("HTTP status %1").arg(status);
    return std::nullopt;
}

}  // namespace

FeedUpdater::FeedUpdater(const QVariantMap& entries, FeedUpdaterOptions options)
    : feedUrl_(entries.value(QString::fromLatin1(updateFeedEntry)).toString().trimmed()),
      key_(entries.value(QString::fromLatin1(updateKeyEntry)).toString().trimmed()),
      options_(std::move(options)),
      network_(new QNetworkAccessManager(this))
{
    // settings() relies on this: ownSettings_ exists exactly when the options bring no settings.
    if (!options_.settings)
        ownSettings_ = std::make_unique<QSettings>();
    if (!options_.restart) {
        // The folder and file are copied into the closure, so it does not reach back into
        // options_. mid(1) drops the program's own name from the arguments handed on.
        options_.restart = [folder = options_.programFolder, file = options_.programFile] {
            QProcess::startDetached(QDir(folder).filePath(file), QCoreApplication::arguments().mid(1));
            QCoreApplication::quit();
        };
    }
    schedule_.setSingleShot(true);
    connect(&schedule_, &QTimer::timeout, this, [this] { startCycle(Check::scheduled); });
    // Unpacks share one staging folder, so a single thread keeps two of them from writing there at
    // once.
    unpacking_.setMaxThreadCount(1);
}

FeedUpdater::~FeedUpdater()
{
    // No delegate hears of the window that goes with us.
    if (window_) {
        // The window has no parent and is deleted here. Its finished signal would otherwise lead
        // to endShownUpdate() and so to a delegate.
        window_->disconnect(this);
        delete window_;
    }
}

UpdateWindow* FeedUpdater::window() const
{
    return window_;
}

UpdateFrameworkFactory FeedUpdater::factory(QString version)
{
    return [version = std::move(version)](const QVariantMap& entries) -> std::unique_ptr<UpdateFramework> {
        FeedUpdaterOptions options;
        options.version = version;
        // The program sits in "bin" of the folder an update replaces.
        options.programFolder = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
        options.programFile = QStringLiteral("bin/") + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        return std::make_unique<FeedUpdater>(entries, std::move(options));
    };
}

QSettings& FeedUpdater::settings() const
{
    return options_.settings ? *options_.settings : *ownSettings_;
}

void FeedUpdater::makeController(UpdaterDelegate& updaterDelegate, UserDriverDelegate& userDriverDelegate)
{
    common::checkMainThread("FeedUpdater::makeController");
    // Both delegates are borrowed and must outlive their use here.
    updaterDelegate_ = &updaterDelegate;
    userDriverDelegate_ = &userDriverDelegate;
}

void FeedUpdater::startUpdater()
{
    common::checkMainThread("FeedUpdater::startUpdater");
    // A second call must not connect aboutToQuit again.
    if (started_)
        return;
    started_ = true;
    if (auto* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &FeedUpdater::applicationWillQuit);
    scheduleNextCheck();
}

std::optional<QDateTime> FeedUpdater::lastUpdateCheckDate() const
{
    const QDateTime last = settings().value(QString::fromLatin1(lastCheckKey)).toDateTime();
    // A missing or unreadable date counts as never checked, which makes scheduleNextCheck() check
    // at once.
    if (!last.isValid())
        return std::nullopt;
    return last;
}

bool FeedUpdater::automaticallyChecksForUpdates() const
{
    return settings().value(QString::fromLatin1(automaticChecksKey), true).toBool();
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool on)
{
    common::checkMainThread("FeedUpdater::setAutomaticallyChecksForUpdates");
    settings().setValue(QString::fromLatin1(automaticChecksKey), on);
    // Turning checks off stops the timer, and turning them on may start a check at once if one is
    // overdue.
    scheduleNextCheck();
}

bool FeedUpdater::automaticallyDownloadsUpdates() const
{
    return settings().value(QString::fromLatin1(automaticDownloadsKey), false).toBool();
}

void FeedUpdater::setAutomaticallyDownloadsUpdates(bool on)
{
    common::checkMainThread("FeedUpdater::setAutomaticallyDownloadsUpdates");
    settings().setValue(QString::fromLatin1(automaticDownloadsKey), on);
}

void FeedUpdater::checkForUpdates()
{
    common::checkMainThread("FeedUpdater::checkForUpdates");
    // An open window comes to the front at once, and a new check still runs behind it.
    if (window_) {
        window_->raise();
        window_->activateWindow();
    }
    startCycle(Check::user);
}

void FeedUpdater::scheduleNextCheck()
{
    // Stopping first lets this be called after any change: the timer stays off unless the updater
    // has started and automatic checks are on.
    schedule_.stop();
    if (!started_ || !automaticallyChecksForUpdates())
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::optional<QDateTime> last = lastUpdateCheckDate();
    // Counts from the last check, not from now: with a 24-hour interval, a check 20 hours ago
    // leaves 4 hours, and one 30 hours ago gives minus 6, which the clamp turns into an immediate
    // check. The upper bound keeps the value within the timer's int.
    const qint64 wait = last ? now.msecsTo(last->addMSecs(options_.checkInterval.count())) : 0;
    schedule_.start(static_cast<int>(std::clamp<qint64>(wait, 0, INT_MAX)));
}

void FeedUpdater::startCycle(Check kind)
{
    // A scheduled check that meets a running cycle is dropped, since endCycle() sets the timer
    // again anyway.
    if (cycleRunning_) {
        // The user's check runs once the one under way ends.
        userAsked_ = userAsked_ || kind == Check::user;
        return;
    }
    cycleRunning_ = true;
    // An address that is not https makes fetch() call back before it returns, so the whole cycle
    // may end within this call.
    fetch(feedUrl_, maxFeedBytes, [this, kind](base::Result<QByteArray> feed) {
        if (!feed) {
            feedArrived(kind, failure(feed.error().code,
                                      QStringLiteral("could not read the update feed: ") + text(feed.error())));
            return;
        }
        // The feed's bytes are copied into the closure because the signature arrives in a later
        // reply, and the signature must be checked against exactly the bytes received.
        fetch(feedUrl_ + QStringLiteral(".sig"), maxFeedBytes,
              [this, kind, bytes = *feed](base::Result<QByteArray> signature) {
                  if (!signature) {
                      feedArrived(kind, failure(signature.error().code,
                                                QStringLiteral("could not read the feed's signature: ") +
                                                    text(signature.error())));
                      return;
                  }
                  feedArrived(kind,
                              readVerifiedFeed(bytes.toStdString(), signature->toStdString(), key_.toStdString()));
              });
    });
}

QNetworkRequest FeedUpdater::request(const QUrl& url) const
{
    QNetworkRequest request(url);
    // https alone: a redirect to plain http is refused.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Skips the cache, so an old feed is not paired with a newer signature.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    if (!options_.caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The given certificates replace the system's roots for this request; they are not added
        // to them.
        tls.setCaCertificates(options_.caCertificates);
        request.setSslConfiguration(tls);
    }
    return request;
}

// Calls `done` with the whole body or an error. The two flags in Reading are set before abort(),
// because the finished handler runs for an aborted reply too and needs them to name the real
// cause.
void FeedUpdater::fetch(const QString& address, qint64 maxBytes, std::function<void(base::Result<QByteArray>)> done)
{
    const QUrl url(address);
    if (url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        done(failure(base::ErrorCode::invalid_input, QStringLiteral("the address is not https")));
        return;
    }
    QNetworkReply* reply = network_->get(request(url));
    struct Reading {
        QByteArray body;
        bool tooLarge = false;
        bool timedOut = false;
    };
    auto reading = std::make_shared<Reading>();
    // Started once and not restarted by incoming data, so it limits the whole transfer. As a child
    // of the reply it goes away with it.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply, reading] {
        reading->timedOut = true;
        reply->abort();
    });
    timer->start(static_cast<int>(options_.timeout.count()));
    connect(reply, &QNetworkReply::readyRead, reply, [reply, reading, maxBytes] {
        // Asks for one byte beyond the limit at most. With a limit of 1048576, a body of that size
        // passes, while byte 1048577 shows it is too large without buffering the rest.
        reading->body += reply->read(maxBytes + 1 - reading->body.size());
        if (reading->body.size() > maxBytes) {
            reading->tooLarge = true;
            reply->abort();
        }
    });
    // With `this` as context, the callback is dropped once the updater is gone.
    connect(reply, &QNetworkReply::finished, this, [this, reply, reading, maxBytes, done = std::move(done)] {
        reply->deleteLater();
        if (reading->tooLarge) {
            done(failure(base::ErrorCode::invalid_input, QStringLiteral("larger than %1 bytes").arg(maxBytes)));
            return;
        }
        if (auto problem = replyProblem(*reply, reading->timedOut, options_.timeout)) {
            done(failure(reading->timedOut ? base::ErrorCode::timed_out : base::ErrorCode::io, *problem));
            return;
        }
        // Takes what is still buffered after the last readyRead, under the same limit.
        reading->body += reply->read(maxBytes + 1 - reading->body.size());
        if (reading->body.size() > maxBytes) {
            done(failure(base::ErrorCode::invalid_input, QStringLiteral("larger than %1 bytes").arg(maxBytes)));
            return;
        }
        done(reading->body);
    });
}

// Decides what a finished check leads to. A user's check, or a scheduled one the delegate wants
// shown, opens the window and ends the cycle there; downloading then waits for the button. Other
// scheduled checks either download silently or only tell the delegate that an update exists.
void FeedUpdater::feedArrived(Check kind, base::Result<UpdateFeed> feed)
{
    if (!feed) {
        abortCycle(kind, text(feed.error()));
        return;
    }
    const QString version = QString::fromStdString(feed->version);
    if (!isVersionAbove(feed->version, options_.version.toStdString())) {
        // Nothing newer: the cycle simply ends.
        if (kind == Check::user) {
            ensureWindow();
            // The open window may still offer an earlier update, whose buttons must stop working
            // before the text changes.
            endShownUpdate();
            window_->showNewest(options_.version);
        }
        endCycle(std::nullopt);
        return;
    }
    const UpdateItem item(version);
    if (kind == Check::user || userDriverDelegate_->shouldShowScheduledUpdate(item)) {
        showWindow(*feed);
        endCycle(std::nullopt);
        return;
    }
    // This version is already unpacked and waits for quit, so it is not downloaded again.
    if (staged_ && staged_->version == feed->version) {
        endCycle(std::nullopt);
        return;
    }
    // Without permission to download, or without write access to install, the delegate just hears
    // of the update; false says that no window shows it.
    if (!automaticallyDownloadsUpdates() || !canInstall()) {
        userDriverDelegate_->willShowUpdate(false, item, UserUpdateState(UserUpdateState::Stage::notDownloaded));
        endCycle(std::nullopt);
        return;
    }
    // The cycle stays open until this callback, so checks asked for meanwhile wait. Only scheduled
    // checks get this far, hence the fixed kind in the abort.
    download(*feed, [this, feed = *feed](base::Result<void> downloaded) {
        if (!downloaded) {
            abortCycle(Check::scheduled, text(downloaded.error()));
            return;
        }
        staged(feed);
        endCycle(std::nullopt);
    });
}

void FeedUpdater::endCycle(const std::optional<QString>& error)
{
    cycleRunning_ = false;
    // Written after failures as well. If a failed check left the old date, scheduleNextCheck()
    // would find it overdue and retry at once, again and again. It must therefore precede that
    // call.
    settings().setValue(QString::fromLatin1(lastCheckKey), QDateTime::currentDateTimeUtc());
    if (updaterDelegate_)
        updaterDelegate_->updateCycleFinished(error);
    scheduleNextCheck();
    // The flag is cleared before the queued check runs, so several requests made during one cycle
    // lead to one more check. Going through the event loop lets the present call chain finish
    // first.
    if (std::exchange(userAsked_, false))
        QTimer::singleShot(0, this, [this] { startCycle(Check::user); });
}

// Only a user's check shows its error in the window; a scheduled one fails quietly for the user.
// The delegate hears updaterAborted() first and then, through endCycle(), updateCycleFinished()
// with the same error.
void FeedUpdater::abortCycle(Check kind, const QString& error)
{
    if (kind == Check::user) {
        ensureWindow();
        endShownUpdate();
        window_->showError(error);
    }
    if (updaterDelegate_)
        updaterDelegate_->updaterAborted(error);
    endCycle(error);
}

bool FeedUpdater::canInstall() const
{
    if (options_.programFolder.isEmpty())
        return false;
    // Both answers must be yes; the optional hook can only forbid, not permit.
    return canReplaceProgramFolder(localPath(options_.programFolder)) &&
           (!options_.canReplace || options_.canReplace(options_.programFolder));
}

// Writes the archive to a temporary folder while hashing it, compares size and SHA-256 with the
// feed, and only then unpacks. The folder deletes itself with its last shared owner, so the
// closures pass it along until `done` has run.
void FeedUpdater::download(const UpdateFeed& feed, std::function<void(base::Result<void>)> done)
{
    const QUrl url(QString::fromStdString(feed.archiveUrl));
    auto folder = std::make_shared<QTemporaryDir>();
    auto file = std::make_shared<QFile>(folder->filePath(QStringLiteral("update.tar")));
    if (!folder->isValid() || !file->open(QIODevice::WriteOnly)) {
        done(failure(base::ErrorCode::io,
                     QStringLiteral("could not make a file for the update archive: ") + file->errorString()));
        return;
    }
    QNetworkRequest archiveRequest = request(url);
    // A large archive may take long; only a stalled one fails.
    archiveRequest.setTransferTimeout(static_cast<int>(options_.timeout.count()));
    QNetworkReply* reply = network_->get(archiveRequest);
    struct Reading {
        QCryptographicHash hash{QCryptographicHash::Sha256};
        qint64 received = 0;
        bool tooLarge = false;
        bool writeFailed = false;
    };
    auto reading = std::make_shared<Reading>();
    const auto size = static_cast<qint64>(feed.size);
    connect(reply, &QNetworkReply::readyRead, reply, [reply, reading, file, size] {
        const QByteArray data = reply->readAll();
        reading->received += data.size();
        // Tested before hashing or writing, so the file does not grow past the size the feed
        // names.
        if (reading->received > size) {
            reading->tooLarge = true;
            reply->abort();
            return;
        }
        reading->hash.addData(data);
        if (file->write(data) != data.size()) {
            reading->writeFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, reading, folder, file, feed, size, done = std::move(done)] {
                reply->deleteLater();
                auto fail = [&](base::ErrorCode code, const QString& why) {
                    done(failure(code, QStringLiteral("could not download the update archive: ") + why));
                };
                // The causes we set ourselves come first, since abort() leaves a reply error that
                // would hide them. A stalled transfer is aborted by Qt and shows up as such a
                // reply error, hence the false for timedOut.
                if (reading->tooLarge)
                    return fail(base::ErrorCode::invalid_input,
                                QStringLiteral("it is larger than the feed's %1 bytes").arg(size));
                if (reading->writeFailed)
                    return fail(base::ErrorCode::io, file->errorString());
                if (auto problem = replyProblem(*reply, false, options_.timeout))
                    return fail(base::ErrorCode::io, *problem);
                // Too many bytes were caught on arrival, so this finds an archive that ended
                // early.
                if (reading->received != size)
                    return fail(base::ErrorCode::invalid_input,
                                QStringLiteral("it is %1 bytes, not the feed's %2").arg(reading->received).arg(size));
                if (reading->hash.result().toHex().toStdString() != feed.sha256)
                    return fail(base::ErrorCode::invalid_input,
                                QStringLiteral("its SHA-256 does not match the feed's"));
                // Flushes what QFile still buffers before the worker is given the archive by its
                // path.
                file->close();
                const std::filesystem::path archive = localPath(file->fileName());
                const std::filesystem::path staging = stagingFolderFor(localPath(options_.programFolder));
                const std::filesystem::path program = localPath(options_.programFile);
                // The paths are worked out beforehand, so the worker does not read options_. It
                // uses `this` only to queue the result to the main thread, and the pool's
                // destructor waits for it.
                unpacking_.start([this, folder, archive, staging, program, done] {
                    auto unpacked = unpackUpdate(archive, staging, program);
                    QMetaObject::invokeMethod(
                        this, [folder, unpacked = std::move(unpacked), done] { done(unpacked); }, Qt::QueuedConnection);
                });
            });
}

void FeedUpdater::staged(const UpdateFeed& feed)
{
    staged_ = feed;
    // An earlier update may have been installed in this run; its mark would make install() skip
    // the new one.
    installed_ = false;
    const UpdateItem item(QString::fromStdString(feed.version));
    // The delegate may take charge and keep the handler for installing at once. If it declines,
    // the window offers the update, which is now marked as downloaded.
    if (!updaterDelegate_->updateWillInstallOnQuit(item, [this] { installNow(); }))
        showWindow(feed);
}

base::Result<void> FeedUpdater::install()
{
    // installNow() quits through restart(), and aboutToQuit may come back here; repeating the swap
    // is avoided by reporting success.
    if (installed_)
        return {};
    if (!staged_)
        return failure(base::ErrorCode::not_found, QStringLiteral("no update is downloaded"));
    const std::filesystem::path folder = localPath(options_.programFolder);
    // A failed swap returns here with staged_ kept and installed_ still false, so a later call can
    // try again.
    TRY(swapProgramFolder(folder, stagingFolderFor(folder)));
    installed_ = true;
    return {};
}

void FeedUpdater::installNow()
{
    common::checkMainThread("FeedUpdater::installNow");
    if (auto installed = install(); !installed) {
        const QString error = QStringLiteral("could not install the update: ") + text(installed.error());
        if (window_)
            window_->showStatus(error, false);
        updaterDelegate_->updaterAborted(error);
        return;
    }
    // willEndUpdateHandling() must be sent once: endShownUpdate() sends it for an update in the
    // window, the other branch for one that was never shown there.
    if (shownItem_)
        endShownUpdate();
    else
        userDriverDelegate_->willEndUpdateHandling();
    // Last, because the new program must be in place before it is started.
    options_.restart();
}

void FeedUpdater::applicationWillQuit()
{
    common::checkMainThread("FeedUpdater::applicationWillQuit");
    // The swap is tried here without a restart, so the next start of the program runs the new
    // version.
    if (!staged_ || installed_)
        return;
    if (auto installed = install(); !installed && updaterDelegate_)
        updaterDelegate_->updaterAborted(QStringLiteral("could not install the update: ") + text(installed.error()));
}

void FeedUpdater::ensureWindow()
{
    if (window_)
        return;
    window_ = new UpdateWindow;
    connect(window_, &QDialog::finished, this, [this] {
        if (window_)
            window_->deleteLater();
        window_ = nullptr;
        endShownUpdate();
    });
    window_->show();
    window_->raise();
}

void FeedUpdater::endShownUpdate()
{
    // May be called at any time and repeatedly: disconnecting an empty connection does nothing,
    // and shownItem_ is cleared before the delegate is told, so it hears of each shown update
    // once.
    disconnect(installRequested_);
    disconnect(laterRequested_);
    if (!shownItem_)
        return;
    shownItem_.reset();
    userDriverDelegate_->willEndUpdateHandling();
}

void FeedUpdater::showWindow(const UpdateFeed& feed)
{
    ensureWindow();
    const UpdateItem item(QString::fromStdString(feed.version));
    const bool downloaded = staged_ && staged_->version == feed.version;
    userDriverDelegate_->willShowUpdate(
        true, item,
        UserUpdateState(downloaded ? UserUpdateState::Stage::downloaded : UserUpdateState::Stage::notDownloaded));
    shownItem_ = item;
    // When this user cannot install, the window gets the archive's address instead.
    const bool installable = downloaded || canInstall();
    window_->showFound(item.displayVersionString(), options_.version, QString::fromStdString(feed.notes),
                       installable ? std::nullopt : std::optional(QString::fromStdString(feed.archiveUrl)));
    // The window is reused between checks. Connections left from an earlier feed would make one
    // click act for both.
    disconnect(installRequested_);
    disconnect(laterRequested_);
    installRequested_ = connect(window_, &UpdateWindow::installRequested, this, [this, feed] {
        userDriverDelegate_->userGaveAttention(UpdateItem(QString::fromStdString(feed.version)));
        installFromWindow(feed);
    });
    laterRequested_ = connect(window_, &UpdateWindow::laterRequested, this, [this, feed] {
        userDriverDelegate_->userGaveAttention(UpdateItem(QString::fromStdString(feed.version)));
    });
}

void FeedUpdater::installFromWindow(const UpdateFeed& feed)
{
    if (staged_ && staged_->version == feed.version) {
        installNow();
        return;
    }
    window_->showStatus(tr("Downloading…"), true);
    download(feed, [this, feed](base::Result<void> downloaded) {
        if (!downloaded) {
            // The user may have closed the window while the archive was arriving.
            if (window_)
                window_->showStatus(text(downloaded.error()), false);
            return;
        }
        // Sets the state directly instead of calling staged(), which would ask the delegate or
        // show the window again although the user has already chosen to install.
        staged_ = feed;
        installed_ = false;
        installNow();
    });
}

}  // namespace tavelin::updates
