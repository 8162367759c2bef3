/*
 * Brings Qt WebEngine up, runs it and takes it down in a fixed order. start() checks what can be
 * checked beforehand, rewrites the switches and then builds the engine, which creates the
 * application, the profile and the helpers that hang on it. A quit, whether from a signal, the
 * last window or a caller, goes through terminate() to requestQuit(), which closes every view and
 * leaves the loop once none is left. shutdown() then frees pages, helpers and profile, in that
 * order, while the application still exists.
 */
#include "ui/engine/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <QDBusConnection>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "ui/engine/client.h"
#include "ui/engine/download_bridge.h"
#include "ui/engine/request_block.h"
#include "ui/engine/resource_loader.h"
#include "ui/engine/switches.h"
#include "ui/engine/web_accessibility.h"

namespace tavelin::engine {

namespace {

// The write end of the self-pipe. A signal handler can reach nothing else;
// set while an engine runs, -1 otherwise.
std::atomic<int> signalWriteFD{-1};

// Runs in signal context, where hardly any function may be called; an atomic load and write() may.
// The byte only wakes the notifier in the main loop, which does the real work.
void forwardSignal(int)
{
    // write() may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    if (const int fd = signalWriteFD.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void checkMainThread()
{
    // Passes while no application exists, since there is no main thread to compare with yet.
    Q_ASSERT_X(QCoreApplication::instance() == nullptr || QThread::currentThread() == qApp->thread(), "VXEngine",
               "used off the main thread");
}

VXError startError(int code, std::string text)
{
    return VXError{code, std::move(text)};
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The helper process Qt WebEngine starts for every renderer, where Qt looks first.
bool helperRuns()
{
    std::string path = environment("QTWEBENGINEPROCESS_PATH");
    if (path.empty())
        path = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath).toStdString() + "/QtWebEngineProcess";
    struct stat info {};
    // The file type is checked too, because X_OK also succeeds for a directory that can be
    // entered.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Qt WebEngine's own ways to run without the sandbox.
bool sandboxTurnedOff(int argc, char** argv)
{
    if (std::getenv("QTWEBENGINE_DISABLE_SANDBOX") != nullptr)
        return true;
    if (environment("QTWEBENGINE_CHROMIUM_FLAGS").find("--no-sandbox") != std::string::npos)
        return true;
    // Looks through the whole of argv, so a switch after --webEngineArgs counts as well. It must
    // run before prepareSwitches() takes those arguments out.
    return std::any_of(argv, argv + argc, [](const char* a) { return std::string_view(a) == "--no-sandbox"; });
}

bool isWebEngineArgsMarker(const char* argument)
{
    return QString::fromLocal8Bit(argument).compare(QLatin1String("--webEngineArgs"), Qt::CaseInsensitive) == 0;
}

// The engine's own switches set, and every switch that would open a DevTools
// port or pipe gone, wherever it is.
void prepareSwitches(int& argc, char** argv)
{
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    // Qt takes the switches from the variable when it is set, else from the
    // arguments after --webEngineArgs. The variable is set from here on, so
    // those arguments move into it.
    int end = argc;
    std::string given;
    if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
        given = flags;
    } else {
        // Skips the program name. Without a marker `end` is argc and nothing is moved. With app,
        // x, --webEngineArgs, --a, --b it is 2, `given` becomes "--a --b", and argv is cut down to
        // app and x.
        end = static_cast<int>(std::find_if(argv + std::min(argc, 1), argv + argc, isWebEngineArgsMarker) - argv);
        for (int i = end + 1; i < argc; ++i) {
            if (!given.empty())
                given += ' ';
            given += argv[i];
        }
    }
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", engineSwitches(given).c_str(), 1);
    int out = argc > 0 ? 1 : 0;
    // Packs the kept arguments towards the front in place; `out` never passes `in`, so nothing
    // unread is overwritten.
    for (int in = out; in < end; ++in)
        if (!isRemoteDebuggingSwitch(argv[in]))
            argv[out++] = argv[in];
    // Clears the slots behind the new end, so argv[argc] is null again as C programs expect.
    for (int i = out; i < argc; ++i)
        argv[i] = nullptr;
    argc = out;
}

QString dataDirectoryPath()
{
    std::filesystem::path base = environment("XDG_DATA_HOME");
    // The XDG rules say to ignore a relative path. With the variable unset and HOME=/home/u the
    // result is /home/u/.local/share/tavelin.
    if (base.empty() || !base.is_absolute())
        base = std::filesystem::path(environment("HOME")) / ".local" / "share";
    return QString::fromStdString((base / "tavelin").string());
}

}  // namespace

VXApplication::VXApplication(int& argc, char** argv, VXEngine& engine) : QApplication(argc, argv), engine_(engine)
{
    // Qt would otherwise leave the loop by itself when the last window closes, and the delegate
    // would have no say. After a refusal the application runs on without a window.
    setQuitOnLastWindowClosed(false);
    connect(this, &QGuiApplication::lastWindowClosed, this, [this] { terminate(); });
}

VXApplication::~VXApplication() = default;

void VXApplication::terminate()
{
    checkMainThread();
    // The views closed by a quit can bring on lastWindowClosed again; the delegate must not be
    // asked a second time then.
    if (engine_.isTerminating())
        return;
    if (delegate_ && delegate_->applicationShouldTerminate() == VXTerminateReply::cancel)
        return;
    engine_.requestQuit();
}

VXResult<std::unique_ptr<VXEngine>> VXEngine::start(int& argc, char** argv, std::shared_ptr<base::Logger> logger)
{
    return start(argc, argv, std::move(logger), dataDirectoryPath());
}

VXResult<std::unique_ptr<VXEngine>> VXEngine::start(int& argc, char** argv, std::shared_ptr<base::Logger> logger,
                                                    const QString& data)
{
    // The three checks come before anything is changed, so a failed start leaves the environment
    // and argv as they were.
    if (!helperRuns())
        return tl::unexpected(startError(errorEngineMissing, "Could not load Qt WebEngine."));
    if (QCoreApplication::instance() != nullptr)
        return tl::unexpected(startError(errorApplicationExists, "QApplication was created before VXApplication."));
    if (::geteuid() == 0 && !sandboxTurnedOff(argc, argv))
        return tl::unexpected(startError(errorSandboxAsRoot,
                                         "Qt WebEngine cannot run as root with its sandbox on. Start it as a user, or "
                                         "with QTWEBENGINE_DISABLE_SANDBOX=1 to run pages without the sandbox."));
    // Must come before the application is built: Qt reads argv there, and the engine picks up the
    // variable when it starts.
    prepareSwitches(argc, argv);

    std::error_code error;
    std::filesystem::create_directories(data.toStdString(), error);
    ::chmod(data.toLocal8Bit().constData(), 0700);
    // Qt WebEngine shares its GL contexts with the widgets' and needs this
    // before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return std::unique_ptr<VXEngine>(new VXEngine(argc, argv, std::move(logger), data));
}

// The application receives a reference to an engine still under construction and may only store
// it. QApplication also keeps argc by reference, so the caller's variable must live as long as the
// engine.
VXEngine::VXEngine(int& argc, char** argv, std::shared_ptr<base::Logger> logger, QString dataDirectory)
    : logger_(std::move(logger)),
      devtoolsLog_(logger_, "devtools"),
      dataDirectory_(std::move(dataDirectory)),
      application_(new VXApplication(argc, argv, *this))
{
    // Read by the engine when its first profile is made.
    if (assistiveTechnologyActive(QDBusConnection::sessionBus(), 250))
        qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
    // A profile with a name keeps its data on disk. It has no parent, because shutdown() has to
    // delete it at one exact point.
    profile_ = new QWebEngineProfile(QStringLiteral("Default"));
    const QString storage = dataDirectory_ + QStringLiteral("/Default");
    profile_->setPersistentStoragePath(storage);
    profile_->setCachePath(storage);
    profile_->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    // A page may write the clipboard (a "Copy" button's writeText), never
    // read it: Qt's one switch for writes is this one.
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    blockHook_ = std::make_unique<RequestBlockHook>(base::Log(logger_, "adblock"));
    // The loader and the download bridge below both work on the profile, so shutdown() drops them
    // before it.
    loader_ = std::make_unique<ResourceLoader>(*profile_->cookieStore(), profile_->httpUserAgent());
    downloads_ = std::make_unique<DownloadBridge>(*profile_);

    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the draining loop
    // ends when the pipe is empty. Close-on-exec keeps it out of helper processes. If the pipe
    // cannot be made, no handler is installed and the signals keep their usual effect.
    if (::pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Published before the handlers are installed, so the first signal already finds the pipe.
        signalWriteFD.store(signalPipe_[1]);
        signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe_[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] {
            char buffer[64];
            // Empties the pipe, so several signals in a row lead to one terminate(). Bytes left
            // behind would fire the notifier again.
            while (::read(signalPipe_[0], buffer, sizeof buffer) > 0) {}
            application_->terminate();
        });
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
}

VXEngine::~VXEngine()
{
    // Pages and profile need a living application, so it goes last. After an explicit shutdown()
    // this call does nothing.
    shutdown();
    application_.reset();
}

void VXEngine::runMessageLoop()
{
    checkMainThread();
    // Queued, so the delegate runs inside the loop; a quit asked for before exec() would be lost.
    QTimer::singleShot(0, application_.get(), [this] {
        if (VXApplicationDelegate* delegate = application_->delegate())
            delegate->applicationDidFinishLaunching();
    });
    application_->exec();
}

void VXEngine::shutdown()
{
    checkMainThread();
    if (shutDown_)
        return;
    shutDown_ = true;
    // The order matters: default actions first, then the descriptor withdrawn, and only then the
    // pipe closed, so no handler writes to a closed or reused descriptor.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signalWriteFD.store(-1);
    // The notifier watches the read end and has to go before that is closed.
    signalNotifier_.reset();
    for (int& fd : signalPipe_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Views still open give up their pages, then any other page goes, and
    // only then the profile: a profile deleted before its pages warns and
    // leaves the engine's storage half shut.
    for (const QPointer<VXBrowserView>& view : std::vector(liveViews_))
        if (view)
            view->client_->releaseBrowser();
    // Closed views' pages waiting for their turn go in their own order.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Walks a copy, so that a deletion which changes pages_ cannot upset the loop. A page already
    // gone reads as null, and deleting null does nothing.
    for (const QPointer<QWebEnginePage>& page : std::vector(pages_))
        delete page.data();
    pages_.clear();
    // Loads still running complete now, as failures.
    loader_.reset();
    downloads_.reset();
    // Whatever the steps above handed to deleteLater() goes now, while the profile is still there.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete profile_;
    profile_ = nullptr;
}

void VXEngine::closeAllBrowsers(std::function<void()> completion)
{
    checkMainThread();
    // Stored before any view is closed, so a view that finishes closing within the loop below
    // already finds the waiter.
    closeAllWaiters_.push_back(std::move(completion));
    std::erase_if(liveViews_, [](const QPointer<VXBrowserView>& view) { return view.isNull(); });
    if (liveViews_.empty()) {
        // With no view to wait for, the completion still runs from the loop and not inside this
        // call.
        QTimer::singleShot(0, application_.get(), [this] { flush(); });
        return;
    }
    // A copy, because a view that finishes closing takes itself out of liveViews_.
    for (const QPointer<VXBrowserView>& view : std::vector(liveViews_))
        if (view)
            view->closeBrowserForcing(true);
}

std::size_t VXEngine::liveViewCount() const
{
    // Destroyed views stay in the list as null until the next clean-up, so the list's size would
    // count too many.
    return static_cast<std::size_t>(
        std::count_if(liveViews_.begin(), liveViews_.end(), [](const auto& view) { return !view.isNull(); }));
}

void VXEngine::setShouldBlockHandler(VXShouldBlockHandler handler)
{
    blockHook_->setHandler(std::move(handler));
}

std::shared_ptr<const VXShouldBlockHandler> VXEngine::currentShouldBlockHandler() const
{
    return blockHook_->currentHandler();
}

void VXEngine::setAdblockDebugLogging(bool on)
{
    blockHook_->setDebugLogging(on);
}

void VXEngine::setDownloadDelegate(std::weak_ptr<VXDownloadDelegate> delegate)
{
    checkMainThread();
    // Null after shutdown(); late calls are ignored.
    if (downloads_)
        downloads_->setDelegate(std::move(delegate));
}

std::shared_ptr<VXDownloadDelegate> VXEngine::downloadDelegate() const
{
    return downloads_ ? downloads_->delegate() : nullptr;
}

void VXEngine::cancelDownload(std::uint32_t identifier)
{
    checkMainThread();
    if (downloads_)
        downloads_->cancel(identifier);
}

void VXEngine::setNotificationPresenter(VXNotificationPresenter presenter)
{
    checkMainThread();
    if (!profile_)
        return;
    // Handled apart, because the lambda below would look like a real presenter to Qt and throw on
    // the first notification if it wrapped an empty function.
    if (!presenter) {
        profile_->setNotificationPresenter({});
        return;
    }
    profile_->setNotificationPresenter(
        [presenter = std::move(presenter)](std::unique_ptr<QWebEngineNotification> notification) {
            presenter(std::make_unique<VXNotification>(std::move(notification)));
        });
}

void VXEngine::requestQuit()
{
    // Set before the views are closed, so a view registered meanwhile is closed as well.
    terminating_ = true;
    closeAllBrowsers([this] { application_->exit(0); });
}

void VXEngine::registerBrowserView(VXBrowserView& view)
{
    checkMainThread();
    liveViews_.emplace_back(&view);
    // A view made while quitting would otherwise keep the loop alive for ever.
    if (terminating_)
        view.closeBrowserForcing(true);
}

void VXEngine::browserViewDidFinishClosing(VXBrowserView& view)
{
    std::erase_if(liveViews_, [&view](const QPointer<VXBrowserView>& v) { return v.isNull() || v == &view; });
    // Runs the waiters at once if this was the last view; forgetBrowserView() leaves that to the
    // loop.
    flush();
}

void VXEngine::forgetBrowserView(VXBrowserView& view)
{
    std::erase_if(liveViews_, [&view](const QPointer<VXBrowserView>& v) { return v.isNull() || v == &view; });
    // A quit waiting on the view must not wait for ever.
    if (!closeAllWaiters_.empty() && application_)
        QTimer::singleShot(0, application_.get(), [this] { flush(); });
}

void VXEngine::flush()
{
    if (liveViewCount() != 0 || closeAllWaiters_.empty())
        return;
    // Taken out first: a waiter may call closeAllBrowsers() and add another, which must go into
    // the fresh list and not the one being walked. A second flush() then finds nothing left to
    // run.
    std::vector<std::function<void()>> waiters = std::move(closeAllWaiters_);
    closeAllWaiters_.clear();
    for (auto& waiter : waiters)
        waiter();
}

void VXEngine::trackPage(QWebEnginePage* page)
{
    // Pages deleted elsewhere are dropped here, so the list does not grow with every page ever
    // opened.
    std::erase_if(pages_, [](const QPointer<QWebEnginePage>& p) { return p.isNull(); });
    pages_.emplace_back(page);
}

}  // namespace tavelin::engine
