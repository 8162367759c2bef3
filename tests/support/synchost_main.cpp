// tavelin-synchost: the phone sync server over a routine database, for the
// end-to-end suites and outside checks.
//
//   tavelin-synchost --data-dir D [--port P] [--bind IP] [--seed]
//
// The routine database and devices.json live in D; runs started from the
// phone wait until they are cancelled. --seed first stores two routines, a
// finished run with a transcript and two screenshots, and two pending
// approvals (one a sign-in). Prints "listening {ip:port}" once the server
// listens, then "code {digits} {expires_at}" for each input line "code".
// The end of input stops the server and exits 0.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/base/time.h"
#include "core/scheduler/scheduler.h"
#include "core/sync/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavelin;

constexpr std::string_view usage = "usage: tavelin-synchost --data-dir D [--port P] [--bind IP] [--seed]";

struct Options {
    fs::path data_dir;
    std::uint16_t port = 8787;
    std::string bind;
    bool seed = false;
};

// Being [[noreturn]], it lets callers use a result right after its check without another branch.
[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "tavelin-synchost: %s\n", message.c_str());
    std::exit(2);
}

// Reads the arguments from left to right, so a repeated option takes its last value. A mistake
// ends the program before anything is opened.
Options read_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves `i` on to the value, so the loop does not take it for the next option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(arg + " needs a value\n" + std::string(usage));
            return argv[++i];
        };
        if (arg == "--data-dir") {
            options.data_dir = value();
        } else if (arg == "--port") {
            auto text = value();
            char* end = nullptr;
            unsigned long port = std::strtoul(text.c_str(), &end, 10);
            // strtoul stops at the first character that is no digit, so "80x" leaves `end` at the
            // x and is refused. An empty text would pass as 0 and is caught by itself.
            if (text.empty() || *end || port > 65535)
                fail("--port takes a number from 0 to 65535, not " + text);
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--bind") {
            options.bind = value();
        } else if (arg == "--seed") {
            options.seed = true;
        } else {
            fail("unknown argument " + arg + "\n" + std::string(usage));
        }
    }
    // The folder is the one option that has no default.
    if (options.data_dir.empty())
        fail(std::string(usage));
    return options;
}

// Each run waits until the scheduler cancels it.
class WaitingRunner final : public scheduler::RoutineRunner {
public:
    base::Task<scheduler::RunOutcome> run(scheduler::Routine, std::string, base::CancellationToken) override
    {
        // There is no co_return, so a run never reports an outcome of its own. The loop keeps one
        // that lasts longer than a day waiting.
        for (;;)
            co_await base::sleep_for(24h);
    }
};

// Unwraps a result or ends the program with a message.
template <class T>
T need(scheduler::Result<T> result, const char* what)
{
    if (!result)
        fail(std::string("cannot seed ") + what + ": " + result.error().message());
    // Left out when T is void, so the same helper serves calls that return a value, such as
    // claim_run, and those that only succeed or fail.
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// The eight-byte signature and a few bytes that tell the files apart.
std::vector<std::uint8_t> png_bytes(std::uint8_t tag)
{
    return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, tag, 'I', 'E', 'N', 'D'};
}

// Stores things in the order they build on each other: the routines, a run of the first one, its
// transcript and screenshots, its end, then the approvals. The ids of routines and approvals are
// fixed, so a suite can name them.
void seed(scheduler::Store& store)
{
    // One reading of the clock for everything, so the offsets keep their order: claimed 10 minutes
    // ago, transcript 9, screenshots 8, finished 5, approvals 2 and 1.
    const auto now = std::chrono::system_clock::now();
    scheduler::Routine daily;
    daily.id = "daily-news";
    daily.name = "Daily news";
    daily.prompt = "Read the front page and list the three main stories.";
    daily.schedule = "0 8 * * *";
    daily.enabled = true;
    daily.allowed_origins = {"https://news.example"};
    need(store.save_routine(daily), "a routine");
    scheduler::Routine manual;
    manual.id = "check-orders";
    manual.name = "Check orders";
    manual.prompt = "Open the shop and tell me which orders are late.";
    // The contrast to the first routine: disabled, without a schedule and with approval required.
    manual.enabled = false;
    manual.require_approval = true;
    need(store.save_routine(manual), "a routine");

    auto claim = need(store.claim_run(daily.id, now - 10min, false), "a run");
    const std::string run = claim->run.id;
    using Role = scheduler::TranscriptRole;
    for (auto [role, text] :
         {std::pair{Role::User, daily.prompt}, std::pair{Role::Agent, std::string("Three stories.")}})
        need(store.append_transcript(run, {now - 9min, role, text}), "a transcript line");
    for (std::uint8_t index : {0, 1})
        need(store.add_screenshot(run, {index, now - 8min, "front page " + std::to_string(index)}, png_bytes(index)),
             "a screenshot");
    // The run is ended here, before main() makes the scheduler and recovers what an earlier launch
    // left.
    need(store.finish_run(run, scheduler::RunStatus::Succeeded, "Daily news finished", now - 5min), "a run");

    scheduler::Approval login;
    login.id = "approval-sign-in";
    login.kind = types::ApprovalKind::Login;
    login.origin = "https://shop.example";
    login.summary = "Sign in to shop.example";
    login.requested_by = "routine:Check orders via claude";
    login.created_at = now - 2min;
    need(store.create_approval(login), "an approval");
    // Copied from the sign-in, so both share the origin and the requester; the id, kind, summary
    // and time are set anew.
    scheduler::Approval form = login;
    form.id = "approval-form";
    form.kind = types::ApprovalKind::SubmitForm;
    form.summary = "Send the contact form";
    form.created_at = now - 1min;
    need(store.create_approval(form), "an approval");
}

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint)
{
    auto ip = endpoint.address();
    return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = read_options(argc, argv);
    // Settled before the folder and the database are made, so a refused address leaves nothing on
    // disk.
    auto address = sync::listen_address(options.bind, options.port, sync::local_interfaces());
    if (!address)
        fail(address.error());
    std::error_code made;
    fs::create_directories(options.data_dir, made);
    auto runtime = base::Runtime::create();
    if (!runtime)
        fail(runtime.error().message);
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink()});
    base::Log log(logger, "sync");

    auto store = scheduler::Store::open(options.data_dir / "routines.sqlite");
    if (!store)
        fail("cannot open the routine database: " + store.error().message());
    // Done before the scheduler exists, so the seeded routines and the finished run are in place
    // when it starts working on the store.
    if (options.seed)
        seed(*store);
    scheduler::Scheduler scheduler(*store, std::make_shared<WaitingRunner>(),
                                   std::make_shared<scheduler::SystemClock>(), **runtime,
                                   base::Log(logger, "routines"));
    // Comes before the listener is bound, so no phone can connect until the runs of an earlier
    // launch are dealt with.
    if (auto recovered = scheduler.recover(); !recovered)
        fail("cannot recover the runs of an earlier launch: " + recovered.error().message());

    auto devices = sync::JsonDeviceStore::open(options.data_dir / "devices.json", **runtime, log);
    if (!devices)
        fail("cannot open devices.json: " + devices.error().display());
    auto pairing = std::make_shared<sync::Pairing>();
    // The phone's requests reach the store and the scheduler through this object. It is given the
    // same store the scheduler works on, so both see the same routines and runs.
    auto backend =
        std::make_shared<sync::SchedulerBackend>(*store, sync::run_control(scheduler), "tavelin-synchost", **runtime);

    auto listener = sync::bind_listener(**runtime, *address);
    if (!listener)
        fail(listener.error().message);
    // Read now because the listener is moved into the server below. With --port 0 this is where
    // the real port becomes known.
    auto bound = listener->local_endpoint();
    base::CancellationToken stop;
    // Shared with the callback below, so the promise still exists if the server ends after the
    // wait for it has been given up.
    auto served = std::make_shared<std::promise<void>>();
    auto ended = served->get_future();
    (*runtime)->spawn(sync::serve(std::move(*listener), sync::App{backend, pairing, *devices}, log, stop),
                      [served](std::exception_ptr error) {
                          // An exception is reported, and the promise is fulfilled either way, so
                          // the wait at the end does not depend on how the server ended.
                          if (error)
                              base::detail::report_escaped_exception("the phone server", error);
                          served->set_value();
                      });
    // std::endl flushes, so a suite reading through a pipe sees the line at once. The socket is
    // already bound by then.
    std::cout << "listening " << address_text(bound) << std::endl;

    std::string line;
    // Keeps the program alive: the server works on the runtime while this thread waits for
    // commands, until the input ends.
    while (std::getline(std::cin, line)) {
        if (line == "code") {
            // Made on the same Pairing object the server checks against, so the printed code can
            // be used at once.
            auto [code, expires_at] = pairing->new_code();
            std::cout << "code " << code << " " << base::rfc3339_utc(expires_at) << std::endl;
        } else if (!line.empty()) {
            // Goes to standard error, so standard output carries only the lines a suite reads.
            // Empty lines are passed over.
            std::cerr << "tavelin-synchost: unknown command " << line << " (the one command is \"code\")" << std::endl;
        }
    }
    // Asks the server to end, then waits for it, so that normally no request is still being served
    // when the scheduler shuts down.
    stop.cancel();
    if (ended.wait_for(10s) != std::future_status::ready)
        std::cerr << "tavelin-synchost: the server did not stop within 10 s" << std::endl;
    // The scheduler is stopped before the device list is flushed; block_on keeps the process from
    // exiting until that flush is done.
    scheduler.shutdown();
    (*runtime)->block_on((*devices)->flush());
    return 0;
}
