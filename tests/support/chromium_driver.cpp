/*
 * Runs a headless Chromium as a child process and steers its tabs over the DevTools protocol, with
 * NUL-ended JSON messages on one socket. A caller writes a command and blocks on a future; the
 * reader thread matches answers to commands by id and turns events into updates of the tab table.
 * Tabs are kept by TabId, and by_target_ and by_session_ lead from the browser's own names back to
 * that id. mutex_ guards this shared state and is released before a command is sent, because the
 * reader needs it to deliver the answer.
 */
#include "tests/support/chromium_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/raw_json.h"
#include "tests/support/send_all.h"

extern char** environ;

namespace tavelin::test {

using types::DriverError;
using types::DriverResult;
using types::TabId;
using types::TabInfo;

namespace {

// How long the browser gets to close by itself before its process group is killed.
constexpr std::chrono::milliseconds close_grace{1000};
// list_tabs refreshes titles and URLs from the browser, but cannot fail: past
// this it answers from what the events told it.
constexpr std::chrono::milliseconds refresh_timeout{5000};

// Tab ids come from one counter for the whole process, as a browser's do, so
// no two drivers in one test binary ever hand out the same id.
TabId next_tab_id()
{
    // Counts from 1, so 0 stays free as the id of a Tab that has not been numbered yet.
    static std::atomic<TabId> counter{1};
    return counter.fetch_add(1);
}

std::string json_text(const nlohmann::json& value)
{
    return base::to_json_text(value);
}

bool is_internal_url(std::string_view url)
{
    // about:blank matches none of these prefixes, so the start page counts as an ordinary page and
    // is listed.
    static constexpr std::string_view schemes[] = {"chrome://", "chrome-untrusted://", "chrome-extension://",
                                                   "chrome-search://", "devtools://"};
    for (std::string_view scheme : schemes)
        if (url.starts_with(scheme))
            return true;
    return false;
}

// The browser's text when the target behind a command is gone.
bool names_missing_target(const DriverError& error)
{
    // Recognised by phrases in the error text, so an error worded differently reaches the caller
    // unchanged instead of becoming tab_not_found.
    return error.kind == DriverError::Kind::Cdp &&
           (error.message.find("No target with given id") != std::string::npos ||
            error.message.find("Session with given id not found") != std::string::npos);
}

std::string string_member(const nlohmann::json& object, const char* key)
{
    // A missing key and a value of another type both give an empty string, which the callers treat
    // as absent.
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string command_text(std::uint64_t id, std::string_view session, std::string_view method, std::string_view params)
{
    // The parameters are pasted in as raw text, so they must already be valid JSON. An empty
    // session addresses the browser itself: id 7 with Browser.close and {} gives
    // {"id":7,"method":"Browser.close","params":{}} and then the NUL that ends the message.
    std::string text = "{\"id\":" + std::to_string(id);
    if (!session.empty())
        text += ",\"sessionId\":" + json_text(std::string(session));
    text += ",\"method\":" + json_text(std::string(method));
    text += ",\"params\":";
    text += params;
    text += '}';
    text += '\0';
    return text;
}

// Spawns the browser with `socket` as its fds 3 and 4, in a process group of
// its own so that its helpers go when it is killed.
base::Result<pid_t> spawn_browser(const ChromiumOptions& options, const std::filesystem::path& profile, int socket)
{
    std::vector<std::string> arguments = {
        options.executable.string(),
        "--remote-debugging-pipe",
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--disable-dev-shm-usage",
        // Agent tabs open in the background: their timers and rendering run
        // at full speed, as in a tab in front.
        "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--window-size=1280,800",
        "--user-data-dir=" + profile.string(),
    };
    arguments.insert(arguments.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    arguments.emplace_back("about:blank");
    // These pointers lead into the strings of `arguments`, so they are taken after the last string
    // is added; a growing vector would move the strings. posix_spawn needs the null pointer at the
    // end to know where the list stops.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The browser's stdout must never mix into a test host's protocol output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!options.show_browser_output)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With --remote-debugging-pipe the browser reads commands from fd 3 and writes answers to fd
    // 4. Both become the same two-way socket. The copies made by dup2 are not close-on-exec, so
    // they survive into the browser while the original descriptor closes there.
    posix_spawn_file_actions_adddup2(&actions, socket, 3);
    posix_spawn_file_actions_adddup2(&actions, socket, 4);

    // Blocked and ignored signals are inherited through exec. The browser therefore starts with an
    // empty mask and the default action for the signals below, whatever the test program has set
    // for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own pid, which is what lets the destructor
    // reach the whole group with kill(-pid_).
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message uses that and not errno. The
    // executable is taken as a path, without a search of PATH.
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return base::make_error(base::ErrorCode::unavailable,
                                "cannot start " + options.executable.string() + ": " + std::strerror(error));
    return pid;
}

}  // namespace

// One command waiting for its answer, shared by the waiting caller and pending_. Whoever takes the
// entry out of pending_ under mutex_ decides the outcome, so the promise is set at most once;
// setting it a second time would throw.
struct ChromiumDriver::Pending {
    std::promise<DriverResult<std::string>> promise;
    // Lets a detach event find the commands that were sent on the session that ended.
    std::string session;
    std::optional<TabId> tab;
    ResultHook hook;
};

// What the driver knows of one target. The entries are read and changed under the driver's mutex_,
// by callers as well as by the reader thread.
struct ChromiumDriver::Tab {
    TabId id = 0;
    std::string target_id;
    std::string session;  // empty until attached
    // Shared, so that a thread holding this mutex or waiting for it keeps it alive when the tab is
    // forgotten in the meantime.
    std::shared_ptr<std::mutex> attaching = std::make_shared<std::mutex>();
    bool is_page = true;
    std::string url;
    std::string title;
    bool loading = false;
    std::optional<types::AgentSessionId> owner;
    bool agent_active = false;
    bool secure = false;
    // When set, replaces `secure` in what list_tabs() reports; when empty, the browser's own
    // verdict shows again.
    std::optional<bool> certificate_override;
    std::uint64_t activated = 0;  // the activation clock's value when last brought to the front
};

base::Result<std::unique_ptr<ChromiumDriver>> ChromiumDriver::launch(ChromiumOptions options)
{
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/tavelin-chromium-XXXXXX";
    // mkdtemp replaces the X's in the buffer, so `pattern` holds the real folder name afterwards.
    // An empty TMPDIR counts as unset.
    if (::mkdtemp(pattern.data()) == nullptr)
        return base::make_error(base::ErrorCode::io,
                                "cannot make a profile folder in " + pattern + ": " + std::strerror(errno));
    const std::filesystem::path profile = pattern;
    // For the early returns before a driver exists; from then on its destructor removes the
    // folder.
    const auto discard_profile = [&profile] {
        std::error_code ignored;
        std::filesystem::remove_all(profile, ignored);
    };

    // A socket pair instead of two pipes: the browser only reads and writes
    // its fds, and a socket lets us send without SIGPIPE and wake our reader
    // with shutdown().
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        discard_profile();
        return base::make_error(base::ErrorCode::io,
                                std::string("cannot make the DevTools pipe: ") + std::strerror(errno));
    }
    // Kept above 4 so that the child's dup2 onto 3 and 4 cannot clobber it.
    const int browser_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    if (browser_end < 0) {
        ::close(pair[0]);
        discard_profile();
        return base::make_error(base::ErrorCode::io,
                                std::string("cannot move the DevTools pipe: ") + std::strerror(errno));
    }
    // Our copy of the browser's end is closed right after the spawn, whether or not it worked.
    // While a copy stayed open here, the exit of the browser would not reach the reader as the end
    // of the stream.
    auto pid = spawn_browser(options, profile, browser_end);
    ::close(browser_end);
    if (!pid) {
        ::close(pair[0]);
        discard_profile();
        return tl::unexpected(pid.error());
    }

    // Copied first, because `options` is moved into the driver on the next line.
    const auto start_timeout = options.start_timeout;
    // From here the driver owns the process, the socket and the folder, so the error return below
    // cleans up through its destructor.
    std::unique_ptr<ChromiumDriver> driver(new ChromiumDriver(std::move(options), *pid, pair[0], profile));
    // The first command doubles as the check that the browser is up. It also turns on the events
    // about targets that are created, changed or destroyed, on which the tab table depends.
    auto ready =
        driver->call_for(start_timeout, "", "Target.setDiscoverTargets", R"({"discover":true})", std::nullopt, {});
    // A browser that exits at once closes its end of the socket; the reader then fails this
    // command, and launch() returns without waiting out the start time-out.
    if (!ready) {
        const bool timed_out = ready.error().kind == DriverError::Kind::Timeout;
        return base::make_error(timed_out ? base::ErrorCode::timed_out : base::ErrorCode::unavailable,
                                timed_out ? "the browser did not answer within the start time-out"
                                          : "the browser exited before it answered: " + ready.error().display());
    }
    driver->list_tabs();  // Learns the start page's title and URL.
    return driver;
}

ChromiumDriver::ChromiumDriver(ChromiumOptions options, pid_t pid, int socket, std::filesystem::path profile)
    : options_(std::move(options)),
      pid_(pid),
      socket_(socket),
      profile_(std::move(profile)),
      command_timeout_(options_.command_timeout)
{
    // Started in the constructor's body, when the members that the reader uses have been
    // constructed.
    reader_ = std::thread([this] { read_loop(); });
}

ChromiumDriver::~ChromiumDriver()
{
    {
        // Asks the browser to close without entering the command in pending_, since nobody waits
        // for the answer. The two locks are taken one after the other and not nested.
        std::uint64_t id = 0;
        {
            std::lock_guard guard(mutex_);
            id = next_message_id_++;
        }
        std::lock_guard guard(write_mutex_);
        send_all(socket_, command_text(id, "", "Browser.close", "{}"));
    }
    bool reaped = false;
    int status = 0;
    // Looks every 20 ms for at most 1000 ms, so about 50 times. A browser that closes sooner ends
    // the wait sooner, because WNOHANG makes waitpid return at once either way.
    const auto deadline = std::chrono::steady_clock::now() + close_grace;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!reaped)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The group goes too: renderer and utility processes must not outlive a test.
    ::kill(-pid_, SIGKILL);
    // The kill above makes this wait end, and reaping the child keeps it from staying behind as a
    // zombie. A signal can interrupt waitpid, so EINTR tries again.
    if (!reaped)
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    ::shutdown(socket_, SHUT_RDWR);
    // The shutdown wakes the reader from recv(), so the join can finish. The descriptor is closed
    // after that, since its number could otherwise be reused while the reader still holds it.
    reader_.join();
    ::close(socket_);
    std::error_code ignored;
    // Done last, when the browser that writes into this folder has gone.
    std::filesystem::remove_all(profile_, ignored);
}

// ---------------------------------------------------------------------------
// Commands

DriverResult<std::string> ChromiumDriver::call(std::string_view session, std::string_view method,
                                               std::string_view params, std::optional<TabId> tab, ResultHook hook)
{
    std::chrono::milliseconds timeout;
    {
        // Held just for the copy, because call_for() locks mutex_ itself.
        std::lock_guard guard(mutex_);
        timeout = command_timeout_;
    }
    return call_for(timeout, session, method, params, tab, std::move(hook));
}

void ChromiumDriver::set_command_timeout(std::chrono::milliseconds timeout)
{
    std::lock_guard guard(mutex_);
    // Applies to later calls; a command already waiting keeps the time-out it started with.
    command_timeout_ = timeout;
}

DriverResult<std::string> ChromiumDriver::call_for(std::chrono::milliseconds timeout, std::string_view session,
                                                   std::string_view method, std::string_view params,
                                                   std::optional<TabId> tab, ResultHook hook)
{
    // Registers the command, sends it, then waits for the reader to settle it. The entry goes into
    // pending_ before the text is sent, since the answer may arrive before send_all() has
    // returned.
    auto pending = std::make_shared<Pending>();
    pending->session = std::string(session);
    pending->tab = tab;
    pending->hook = std::move(hook);
    auto answer = pending->promise.get_future();
    std::uint64_t id = 0;
    {
        std::lock_guard guard(mutex_);
        // Checked under the same lock that adds the entry. fail_all_pending() sets closed_ and
        // takes the entries under that lock too, so a command is either refused here or failed
        // there, and none is left to wait out its time-out.
        if (closed_)
            return tl::unexpected(DriverError::other("the browser has exited"));
        id = next_message_id_++;
        pending_.emplace(id, pending);
    }
    bool sent = false;
    {
        // Keeps each message whole: two threads writing at once could otherwise mix their bytes on
        // the stream.
        std::lock_guard guard(write_mutex_);
        sent = send_all(socket_, command_text(id, session, method, params));
    }
    if (!sent) {
        std::lock_guard guard(mutex_);
        // Does nothing if the reader has already failed the command and taken the entry.
        pending_.erase(id);
        return tl::unexpected(DriverError::other("the browser has exited"));
    }
    if (answer.wait_for(timeout) == std::future_status::timeout) {
        std::lock_guard guard(mutex_);
        // The reader may have taken the entry just now; its answer then wins.
        if (pending_.erase(id) > 0)
            return tl::unexpected(DriverError::timeout());
    }
    // Ready or about to be: whoever took the entry out of pending_ sets its promise.
    return answer.get();
}

DriverResult<std::string> ChromiumDriver::target_of(TabId tab) const
{
    std::lock_guard guard(mutex_);
    const auto it = tabs_.find(tab);
    if (it == tabs_.end())
        return tl::unexpected(DriverError::tab_not_found(tab));
    return it->second->target_id;
}

// Returns the tab's DevTools session, attaching on first use and again after a detach has cleared
// it. The tab is looked up afresh each time mutex_ is taken, because it may have been forgotten
// while the lock was released.
DriverResult<std::string> ChromiumDriver::session_of(TabId tab)
{
    std::shared_ptr<std::mutex> attaching;
    {
        std::lock_guard guard(mutex_);
        const auto it = tabs_.find(tab);
        if (it == tabs_.end())
            return tl::unexpected(DriverError::tab_not_found(tab));
        if (!it->second->session.empty())
            return it->second->session;
        attaching = it->second->attaching;
    }
    // One attach per target: callers that arrive meanwhile wait for it and
    // then find the session.
    std::lock_guard attach_guard(*attaching);
    std::string target_id;
    {
        std::lock_guard guard(mutex_);
        const auto it = tabs_.find(tab);
        if (it == tabs_.end())
            return tl::unexpected(DriverError::tab_not_found(tab));
        if (!it->second->session.empty())
            return it->second->session;
        target_id = it->second->target_id;
    }
    // With `flatten`, the messages of the session travel on the same socket, marked with its
    // sessionId: command_text() writes that member and dispatch() reads it from events.
    auto attached = call("", "Target.attachToTarget", json_text({{"targetId", target_id}, {"flatten", true}}), tab);
    if (!attached) {
        // The browser may have dropped the target before its event reached the table, so its error
        // is turned into the same answer as an unknown tab.
        if (names_missing_target(attached.error()))
            return tl::unexpected(DriverError::tab_not_found(tab));
        return tl::unexpected(attached.error());
    }
    const auto result = base::parse_json(*attached);
    const std::string session = result ? string_member(*result, "sessionId") : std::string();
    if (session.empty())
        return tl::unexpected(DriverError::other("the browser gave no session for tab " + std::to_string(tab)));
    {
        std::lock_guard guard(mutex_);
        const auto it = tabs_.find(tab);
        if (it == tabs_.end())
            return tl::unexpected(DriverError::tab_not_found(tab));
        // Both sides are set before Page.enable is sent, since handle_event() drops page events
        // from a session missing in by_session_.
        it->second->session = session;
        by_session_[session] = tab;
    }
    // Load and security events feed list_tabs; neither is needed for commands
    // to work, so a failure here is no failure of the caller's command.
    (void)call(session, "Page.enable", "{}", tab);
    (void)call(session, "Security.enable", "{}", tab);
    // The first load may have begun, or even ended, before the session
    // existed. A tab still showing its initial empty document has its first
    // response yet to come, so what open_tab assumed stands.
    (void)call(session, "Runtime.evaluate",
               R"({"expression":"[document.readyState, location.href]","returnByValue":true})", tab,
               [this, tab](std::string_view raw) {
                   // This runs on the reader thread, where an escaping exception would end the
                   // program, so the parse reports bad text through its return value instead.
                   const auto value = nlohmann::json::parse(raw, nullptr, false);
                   const auto state = value.is_object() ? value.value("/result/value"_json_pointer, nlohmann::json())
                                                        : nlohmann::json();
                   if (!state.is_array() || state.size() != 2 || !state[0].is_string() || !state[1].is_string())
                       return;
                   std::lock_guard guard(mutex_);
                   const auto it = tabs_.find(tab);
                   if (it == tabs_.end())
                       return;
                   // Any state but "complete" sets loading. "complete" at about:blank leaves the
                   // flag as it was, and "complete" at another address clears it, which covers a
                   // load that ended before Page.enable.
                   if (state[0] != "complete")
                       it->second->loading = true;
                   else if (state[1] != "about:blank")
                       it->second->loading = false;
               });
    return session;
}

// ---------------------------------------------------------------------------
// BrowserDriver

std::vector<TabInfo> ChromiumDriver::list_tabs()
{
    (void)call_for(refresh_timeout, "", "Target.getTargets", "{}", std::nullopt, [this](std::string_view raw) {
        // Applied in the hook, on the reader thread, so the answer takes its place in order among
        // the events. Applied by the caller after waking, it could overwrite a newer title or URL
        // with an older one.
        const auto value = nlohmann::json::parse(raw, nullptr, false);
        if (!value.is_object() || !value.contains("targetInfos") || !value["targetInfos"].is_array())
            return;
        std::lock_guard guard(mutex_);
        for (const auto& info : value["targetInfos"])
            apply_target_info_locked(info);
    });

    std::lock_guard guard(mutex_);
    std::vector<TabInfo> tabs;
    // The listed tab with the highest activation value is in front. With values 1, 4 and 0 it is
    // the tab with 4; 0 means never brought forward. When that tab closes, the one with 1 takes
    // its place without further bookkeeping.
    const Tab* front = nullptr;
    for (const auto& [id, tab] : tabs_) {
        if (!tab->is_page || is_internal_url(tab->url))
            continue;
        TabInfo info;
        info.id = id;
        info.url = tab->url;
        info.title = tab->title;
        info.loading = tab->loading;
        info.owner = tab->owner;
        info.agent_active = tab->agent_active;
        info.certificate_valid = tab->certificate_override.value_or(tab->secure);
        tabs.push_back(std::move(info));
        if (tab->activated > 0 && (front == nullptr || tab->activated > front->activated))
            front = tab.get();
    }
    for (TabInfo& info : tabs)
        info.active = front != nullptr && info.id == front->id;
    return tabs;
}

DriverResult<TabId> ChromiumDriver::open_tab(std::string_view url, const types::OpenTabOptions& options)
{
    // focus overrides background: with both set, the tab opens in front. With background alone it
    // gets no activation value and so does not become the active tab.
    const bool in_front = !options.background || options.focus;
    // Each tab gets a headless window of its own, so none is ever hidden: the
    // browser now and then never answers a screenshot of a hidden tab on a
    // busy machine. Which tab is in front is tracked here.
    auto created = call("", "Target.createTarget",
                        json_text({{"url", std::string(url)}, {"background", !in_front}, {"newWindow", true}}));
    if (!created)
        return tl::unexpected(created.error());
    const auto result = base::parse_json(*created);
    const std::string target_id = result ? string_member(*result, "targetId") : std::string();
    if (target_id.empty())
        return tl::unexpected(DriverError::other("the browser gave no target for the new tab"));

    TabId id = 0;
    {
        std::lock_guard guard(mutex_);
        // The targetCreated event and the answer to createTarget can be handled in either order.
        // Whichever comes first makes the entry and the other finds it. Null means the target was
        // already reported destroyed.
        Tab* tab = track_locked(target_id);
        if (tab == nullptr)
            return tl::unexpected(DriverError::other("the new tab closed at once"));
        id = tab->id;
        tab->is_page = true;
        if (tab->url.empty())
            tab->url = std::string(url);
        tab->owner = options.owner;
        // An assumption that holds until the load events, or the check in session_of(), say
        // otherwise.
        tab->loading = url != "about:blank";
        if (in_front)
            tab->activated = ++activation_clock_;
    }
    if (options.focus)
        (void)call("", "Target.activateTarget", json_text({{"targetId", target_id}}));
    // Attached now, so that its load events are seen from the start.
    (void)session_of(id);
    // Given back even when the attach failed; the tab is open, and the next cdp() call tries to
    // attach again.
    return id;
}

DriverResult<void> ChromiumDriver::close_tab(TabId tab)
{
    auto target_id = target_command(tab, "Target.closeTarget");
    if (!target_id)
        return tl::unexpected(target_id.error());
    // The browser reports the target destroyed a little later; the tab is gone
    // for the caller now.
    std::lock_guard guard(mutex_);
    // Changes nothing more if the event came first; if it comes later, it finds no tab left to
    // remove.
    forget_target_locked(*target_id);
    return {};
}

DriverResult<void> ChromiumDriver::focus_tab(TabId tab)
{
    auto target_id = target_command(tab, "Target.activateTarget");
    if (!target_id)
        return tl::unexpected(target_id.error());
    std::lock_guard guard(mutex_);
    // Looked up again because the tab may have gone while the command was under way.
    if (const auto it = tabs_.find(tab); it != tabs_.end())
        it->second->activated = ++activation_clock_;
    return {};
}

// Sends a command that names a target and not a session, and hands back the target id for the
// caller's own bookkeeping. If the browser no longer knows the target, the tab is forgotten here
// as well, so later calls fail without asking the browser.
DriverResult<std::string> ChromiumDriver::target_command(TabId tab, std::string_view method)
{
    auto target_id = target_of(tab);
    if (!target_id)
        return target_id;
    auto answer = call("", method, json_text({{"targetId", *target_id}}), tab);
    if (answer)
        return target_id;
    if (!names_missing_target(answer.error()))
        return tl::unexpected(answer.error());
    std::lock_guard guard(mutex_);
    forget_target_locked(*target_id);
    return tl::unexpected(DriverError::tab_not_found(tab));
}

DriverResult<std::string> ChromiumDriver::cdp(TabId tab, std::string_view method, std::string_view params)
{
    if (params.empty())
        params = "{}";
    // Two checks are needed: [1] is valid JSON but does not start with a brace, and {} {} starts
    // with one but is not a single value.
    const std::size_t first = params.find_first_not_of(" \t\r\n");
    // Raw text goes onto the pipe as it is, so it must be exactly one object.
    if (first == std::string_view::npos || params[first] != '{' || !nlohmann::json::accept(params))
        return tl::unexpected(DriverError::other("the DevTools parameters are not a JSON object"));
    const auto session = session_of(tab);
    if (!session)
        return tl::unexpected(session.error());
    return call(*session, method, params, tab);
}

bool ChromiumDriver::request_approval(const types::ApprovalRequest& request)
{
    // The handler is copied and then called without the lock, so it may block or call back into
    // the driver without a deadlock. When set, it takes precedence over the fixed answer.
    ApprovalHandler handler;
    bool answer = false;
    {
        std::lock_guard guard(mutex_);
        approval_requests_.push_back(request);
        handler = approval_handler_;
        answer = approval_answer_;
    }
    return handler ? handler(request) : answer;
}

void ChromiumDriver::set_agent_activity(TabId tab, const std::optional<types::AgentSessionId>& session)
{
    std::lock_guard guard(mutex_);
    // Keeps just whether there is a session, not which one; an unknown tab is ignored.
    if (const auto it = tabs_.find(tab); it != tabs_.end())
        it->second->agent_active = session.has_value();
}

DriverResult<void> ChromiumDriver::set_certificate_valid(TabId tab, std::optional<bool> valid)
{
    std::lock_guard guard(mutex_);
    const auto it = tabs_.find(tab);
    if (it == tabs_.end())
        return tl::unexpected(DriverError::tab_not_found(tab));
    it->second->certificate_override = valid;
    return {};
}

void ChromiumDriver::answer_approvals(bool approved)
{
    std::lock_guard guard(mutex_);
    approval_answer_ = approved;
    // A handler left in place would keep overriding the fixed answer.
    approval_handler_ = nullptr;
}

void ChromiumDriver::set_approval_handler(ApprovalHandler handler)
{
    std::lock_guard guard(mutex_);
    approval_handler_ = std::move(handler);
}

std::vector<types::ApprovalRequest> ChromiumDriver::approval_requests() const
{
    std::lock_guard guard(mutex_);
    return approval_requests_;
}

// ---------------------------------------------------------------------------
// The reader thread

void ChromiumDriver::read_loop()
{
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    while (true) {
        const ssize_t got = ::recv(socket_, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 means that the browser has closed its end or that the destructor has shut the socket
        // down; other errors end the loop as well.
        if (got <= 0)
            break;
        // One recv() may bring part of a message or several, and the search starts at the new
        // bytes. With the 4 bytes {"a" in the buffer and :1} NUL {"b arriving, the NUL is found at
        // 7, bytes 0 to 6 are dispatched, and {"b stays for the next round.
        const std::size_t searched = buffer.size();
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end = buffer.find('\0', searched); end != std::string::npos; end = buffer.find('\0', start)) {
            // The view points into `buffer` and ends with this call, so dispatch() copies what has
            // to outlive it.
            dispatch(std::string_view(buffer).substr(start, end - start));
            start = end + 1;
        }
        buffer.erase(0, start);
    }
    fail_all_pending(DriverError::other("the browser has exited"));
}

void ChromiumDriver::dispatch(std::string_view text)
{
    base::RawJsonObject message;
    if (!message.parse(text))
        return;  // Not something we asked for; there is nobody to tell.

    // A message without an id is an event; one with an id answers a command.
    const std::string_view raw_id = message.get("id");
    if (raw_id.empty()) {
        const std::string method = base::decode_raw_json_string(message.get("method"));
        if (!method.empty())
            handle_event(method, base::decode_raw_json_string(message.get("sessionId")), message.get("params"));
        return;
    }

    std::uint64_t id = 0;
    if (std::from_chars(raw_id.data(), raw_id.data() + raw_id.size(), id).ec != std::errc{})
        return;
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard guard(mutex_);
        const auto it = pending_.find(id);
        if (it == pending_.end())
            return;  // Timed out already, or Browser.close.
        // Taken out under the lock, so a caller whose time runs out now sees that the answer has
        // won. The lock is released before the hook runs, because hooks take it themselves.
        pending = std::move(it->second);
        pending_.erase(it);
    }
    if (const std::string_view raw_error = message.get("error"); !raw_error.empty()) {
        // The hook is skipped on an error; it sees successful results only.
        pending->promise.set_value(tl::unexpected(DriverError::cdp(std::string(raw_error))));
        return;
    }
    std::string_view result = message.get("result");
    if (result.empty())
        result = "{}";
    // Before the promise is set, so that what the hook changes is in place when the caller wakes.
    if (pending->hook)
        pending->hook(result);
    pending->promise.set_value(std::string(result));
}

void ChromiumDriver::handle_event(std::string_view method, std::string_view session, std::string_view params)
{
    static constexpr std::string_view watched[] = {
        "Target.targetCreated",        "Target.targetInfoChanged",
        "Target.targetDestroyed",      "Target.detachedFromTarget",
        "Page.frameStartedLoading",    "Page.frameStoppedLoading",
        "Page.frameStartedNavigating", "Security.visibleSecurityStateChanged",
    };
    // Decided by name before the parameters are parsed, so events that nobody uses cost no JSON
    // parsing.
    if (std::find(std::begin(watched), std::end(watched), method) == std::end(watched))
        return;
    const auto value = nlohmann::json::parse(params, nullptr, false);
    if (!value.is_object())
        return;

    // Collected under the lock and answered after it is released, so that woken callers do not run
    // straight into a held mutex_.
    std::vector<std::shared_ptr<Pending>> orphans;
    bool tab_lives = false;
    {
        std::lock_guard guard(mutex_);
        if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
            if (const auto info = value.find("targetInfo"); info != value.end())
                apply_target_info_locked(*info);
            return;
        }
        if (method == "Target.targetDestroyed") {
            forget_target_locked(string_member(value, "targetId"));
            return;
        }
        if (method != "Target.detachedFromTarget") {
            const auto it = by_session_.find(std::string(session));
            if (it == by_session_.end())
                return;
            // The entry exists because forget_target_locked() removes a tab's session from
            // by_session_ together with the tab.
            Tab& tab = *tabs_.at(it->second);
            if (method == "Security.visibleSecurityStateChanged") {
                const auto state = value.value("visibleSecurityState", nlohmann::json::object());
                const auto certificate = state.value("certificateSecurityState", nlohmann::json::object());
                // Both conditions must hold. Without a reported state the tab counts as not
                // secure, since the empty object has no securityState.
                tab.secure = string_member(state, "securityState") == "secure" &&
                             !certificate.contains("certificateNetworkError");
            } else if (string_member(value, "frameId") == tab.target_id) {
                // The main frame's id is its target's id. A navigation within
                // the document loads nothing.
                if (method == "Page.frameStoppedLoading")
                    tab.loading = false;
                else if (method == "Page.frameStartedLoading" ||
                         string_member(value, "navigationType") == "differentDocument")
                    tab.loading = true;
            }
            return;
        }
        // Commands still waiting on a detached session will never be answered.
        const std::string ended = string_member(value, "sessionId");
        if (const auto it = by_session_.find(ended); it != by_session_.end()) {
            tab_lives = true;  // Closed tabs left by_session_ already.
            // Cleared so that the next session_of() attaches anew instead of using the ended
            // session.
            tabs_.at(it->second)->session.clear();
            by_session_.erase(it);
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->session == ended) {
                orphans.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& pending : orphans) {
        // Commands on a tab that was already forgotten, for instance by close_tab(), report
        // tab_not_found. If the tab is still listed, they report that the session ended, and a new
        // call can attach again.
        if (!tab_lives && pending->tab)
            pending->promise.set_value(tl::unexpected(DriverError::tab_not_found(*pending->tab)));
        else
            pending->promise.set_value(tl::unexpected(DriverError::other("the tab's DevTools session ended")));
    }
}

// Finds the entry of a target or makes one, so that a target has a single TabId for its whole
// life. Needs mutex_ held, and the pointer it returns must not be used after that lock is
// released.
ChromiumDriver::Tab* ChromiumDriver::track_locked(const std::string& target_id)
{
    if (const auto it = by_target_.find(target_id); it != by_target_.end())
        return tabs_.at(it->second).get();
    // Keeps a late event or answer about a closed target from listing it again under a new id.
    if (retired_targets_.contains(target_id))
        return nullptr;
    auto tab = std::make_unique<Tab>();
    tab->id = next_tab_id();
    tab->target_id = target_id;
    // Read before the move; the Tab itself stays at the same address when its unique_ptr moves
    // into the map.
    Tab* raw = tab.get();
    by_target_.emplace(target_id, tab->id);
    tabs_.emplace(tab->id, std::move(tab));
    return raw;
}

void ChromiumDriver::apply_target_info_locked(const nlohmann::json& info)
{
    if (!info.is_object())
        return;
    const std::string target_id = string_member(info, "targetId");
    const bool is_page = string_member(info, "type") == "page";
    if (target_id.empty())
        return;
    // Only pages get a new entry, but a target already known is updated whatever its type is now.
    Tab* tab = nullptr;
    if (const auto it = by_target_.find(target_id); it != by_target_.end())
        tab = tabs_.at(it->second).get();
    else if (is_page)
        tab = track_locked(target_id);
    if (tab == nullptr)
        return;
    // A closing page turns into another kind of target before it goes.
    tab->is_page = is_page;
    // A target reports no address for a moment while a navigation starts;
    // the tab still shows the last one until the next commits.
    if (std::string url = string_member(info, "url"); !url.empty())
        tab->url = std::move(url);
    tab->title = string_member(info, "title");
    if (activation_clock_ == 0 && is_page)
        tab->activated = ++activation_clock_;  // The start page is in front until something else is.
}

void ChromiumDriver::forget_target_locked(const std::string& target_id)
{
    // Recorded even for a target that was never tracked: its destruction can be handled before
    // open_tab() gets to track it, and track_locked() then returns null.
    retired_targets_.insert(target_id);
    const auto it = by_target_.find(target_id);
    if (it == by_target_.end())
        return;
    if (const auto tab = tabs_.find(it->second); tab != tabs_.end()) {
        if (!tab->second->session.empty())
            by_session_.erase(tab->second->session);
        tabs_.erase(tab);
    }
    by_target_.erase(it);
}

// Runs when the reader's loop ends. The entries are swapped out together with setting closed_, and
// the callers are woken after the lock is released.
void ChromiumDriver::fail_all_pending(const DriverError& error)
{
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending;
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
        pending.swap(pending_);
    }
    for (auto& [id, call] : pending)
        call->promise.set_value(tl::unexpected(error));
}

}  // namespace tavelin::test
