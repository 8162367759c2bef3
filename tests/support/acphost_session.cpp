// tavelin-acphost session: one agent session driven by JSON lines, for tests
// and outside checks.
//
//   tavelin-acphost session [--kind K] [--model M] [--effort E] [--prompt-for-tools]
//       [--bridge PATH --socket PATH --session ID:SECRET] [--limit S] --cwd DIR -- PROGRAM [ARG...]
//
// Prints "ready" once the session has started (or "error {text}" and exits 1),
// then reads one command per line and prints one JSON line per event and per
// command's result.

#include "tests/support/acphost_session.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/acp/session.h"
#include "core/base/json.h"
#include "core/base/runtime.h"

namespace tavelin::test::acphost {

namespace {

using acp::AgentSession;
using acp::PermissionDecision;
using Json = nlohmann::ordered_json;

// One line at a time, whichever thread writes.
class Output {
public:
    // Agent callbacks, spawned turns and the command loop all print through here, so the lock
    // covers the text and its newline together. The flush lets a reader on a pipe see the line at
    // once, before it has to send its next command.
    void line(const Json& value)
    {
        std::lock_guard lock(mutex_);
        std::cout << base::to_json_text(value) << '\n' << std::flush;
    }

private:
    std::mutex mutex_;
};

// A missing value becomes an explicit null, so a tool_call line has the same keys whether or not
// the agent sent a title, kind or status.
Json optional_text(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// Prints every event; permission questions wait for a "decide" command.
class PrintingEvents final : public acp::AgentEvents {
public:
    explicit PrintingEvents(Output& out) : out_(out) {}

    void on_message_chunk(const std::string& text) override { out_.line({{"event", "message_chunk"}, {"text", text}}); }
    void on_thought_chunk(const std::string& text) override { out_.line({{"event", "thought_chunk"}, {"text", text}}); }
    void on_tool_call(const acp::ToolCallEvent& event) override
    {
        out_.line({{"event", "tool_call"},
                   {"phase", event.phase == acp::ToolCallPhase::Start ? "Start" : "Update"},
                   {"id", event.id},
                   {"title", optional_text(event.title)},
                   {"kind", optional_text(event.kind)},
                   {"status", optional_text(event.status)}});
    }
    // Blocks the calling thread until decide() or close() fulfils the promise. The command loop
    // therefore has to stay free to read the "decide" line, which is why run_session() spawns
    // prompts and does not wait for them.
    PermissionDecision on_permission_request(const acp::PermissionPrompt& prompt) override
    {
        Json options = Json::array();
        for (const acp::PermissionChoice& choice : prompt.options)
            options.push_back({{"id", choice.id}, {"name", choice.name}, {"kind", acp::wire_name(choice.kind)}});
        // Shared between this call and the queue: the side that sets the value keeps the promise
        // alive even when this call wakes and returns first.
        auto answer = std::make_shared<std::promise<PermissionDecision>>();
        std::future<PermissionDecision> decided = answer->get_future();
        {
            // The test and the push happen under one lock. Either close() finds this question in
            // the queue or this call sees closed_; a question queued after close() had emptied the
            // queue would wait forever.
            std::lock_guard lock(mutex_);
            if (closed_)
                return PermissionDecision{PermissionDecision::Cancelled{}};
            open_.push_back(answer);
        }
        // Printed after queuing, so a reader that answers the moment it sees the line finds the
        // question open. The lock is already released, so slow output does not hold up decide().
        out_.line({{"event", "permission_request"},
                   {"tool_call_id", prompt.tool_call_id},
                   {"title", optional_text(prompt.title)},
                   {"options", std::move(options)}});
        return decided.get();
    }
    void on_turn_end(acp::StopReason reason) override
    {
        out_.line({{"event", "turn_end"}, {"reason", acp::debug_name(reason)}});
    }
    void on_error(const std::string& message) override { out_.line({{"event", "error"}, {"message", message}}); }
    void on_tool_call_image(const std::string& id, const std::string& png) override
    {
        out_.line({{"event", "tool_call_image"}, {"tool_call_id", id}, {"png_base64", png}});
    }
    void on_file_written(const std::filesystem::path& path) override
    {
        out_.line({{"event", "file_written"}, {"path", path.string()}});
    }

    // Answers the oldest open question; false when none is open.
    bool decide(PermissionDecision decision)
    {
        std::shared_ptr<std::promise<PermissionDecision>> oldest;
        {
            std::lock_guard lock(mutex_);
            if (open_.empty())
                return false;
            // Oldest first because a "decide" command carries no question id: with two questions
            // open, the first decision goes to the one queued first.
            oldest = open_.front();
            open_.pop_front();
        }
        // The question left the queue under the lock, so neither another decide() nor close() can
        // set it again, which would throw std::future_error. Waking the waiter needs no lock.
        oldest->set_value(std::move(decision));
        return true;
    }

    // Answers every open question Cancelled, and later ones at once.
    void close()
    {
        std::deque<std::shared_ptr<std::promise<PermissionDecision>>> open;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Taking the whole queue in one step leaves nothing for a later decide(), which then
            // returns false, and lets the promises be set without the lock.
            open.swap(open_);
        }
        for (auto& question : open)
            question->set_value(PermissionDecision{PermissionDecision::Cancelled{}});
    }

private:
    Output& out_;
    std::mutex mutex_;
    bool closed_ = false;
    std::deque<std::shared_ptr<std::promise<PermissionDecision>>> open_;
};

// What parse() accepted. In a value it returns, cwd is set, program has at least one element, and
// bridge, socket and session are either all set or all empty, so run_session() tests bridge alone
// before it dereferences the three.
struct Options {
    std::optional<acp::AgentKind> kind;
    acp::LaunchOptions launch;
    std::optional<std::string> bridge;
    std::optional<std::string> socket;
    std::optional<std::string> session;
    // Bounds only the start of the session; turns and the shut-down are not timed.
    std::chrono::seconds limit{180};
    std::optional<std::string> cwd;
    std::vector<std::string> program;
};

int usage()
{
    std::fputs("usage: tavelin-acphost session [--kind K] [--model M] [--effort E] [--prompt-for-tools] "
               "[--bridge PATH --socket PATH --session ID:SECRET] [--limit S] --cwd DIR -- PROGRAM [ARG...]\n",
               stderr);
    return 2;
}

// Reads flags up to the first "--" and leaves the rest to the program untouched. With "--cwd /tmp
// -- agent --model x" the program is "agent" with the arguments "--model" and "x", and
// launch.model stays empty. An empty result makes run_session() print the usage and return 2.
std::optional<Options> parse(int argc, char** argv, KindByName kind_named)
{
    Options options;
    int i = 0;
    for (; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--") {
            ++i;
            break;
        }
        if (flag == "--prompt-for-tools") {
            options.launch.prompt_for_tools = true;
            continue;
        }
        // Each flag handled below takes a value, so one that comes last is refused here, before
        // argv is read past its end.
        if (i + 1 >= argc)
            return std::nullopt;
        std::string value = argv[++i];
        if (flag == "--kind") {
            options.kind = kind_named(value);
            // An unknown name is refused, while a missing --kind is allowed and reaches
            // session_start() as an empty optional.
            if (!options.kind)
                return std::nullopt;
        } else if (flag == "--model") {
            options.launch.model = value;
        } else if (flag == "--effort") {
            options.launch.effort = value;
        } else if (flag == "--bridge") {
            options.bridge = value;
        } else if (flag == "--socket") {
            options.socket = value;
        } else if (flag == "--session") {
            options.session = value;
        } else if (flag == "--limit") {
            options.limit = std::chrono::seconds(std::stoul(value));
        } else if (flag == "--cwd") {
            options.cwd = value;
        } else {
            return std::nullopt;
        }
    }
    // Without a "--" the loop above has used up the arguments, so the program stays empty and the
    // check below refuses the call.
    for (; i < argc; ++i)
        options.program.emplace_back(argv[i]);
    // The three chat flags go together: --bridge and --socket without --session make chat_entry
    // true and whole_entry false, which is refused. The colon is required here because
    // run_session() splits at it without looking again.
    bool chat_entry = options.bridge || options.socket || options.session;
    bool whole_entry = options.bridge && options.socket && options.session &&
                       options.session->find(':') != std::string::npos;
    if (!options.cwd || options.program.empty() || (chat_entry && !whole_entry))
        return std::nullopt;
    return options;
}

// An absent or null "tab" means a prompt without page context. The optional fields are set only
// when their JSON type fits: a tab_id of 7 is taken, while -1 or "7" leaves it unset.
std::optional<acp::TabContext> tab_of(const nlohmann::json& command)
{
    auto tab = command.find("tab");
    if (tab == command.end() || tab->is_null())
        return std::nullopt;
    acp::TabContext context;
    context.url = tab->value("url", "");
    context.title = tab->value("title", "");
    if (tab->contains("selection") && (*tab)["selection"].is_string())
        context.selection = (*tab)["selection"].get<std::string>();
    if (tab->contains("page_excerpt") && (*tab)["page_excerpt"].is_string())
        context.page_excerpt = (*tab)["page_excerpt"].get<std::string>();
    if (tab->contains("tab_id") && (*tab)["tab_id"].is_number_unsigned())
        context.tab_id = (*tab)["tab_id"].get<std::uint64_t>();
    return context;
}

Json error_line(const std::string& text)
{
    return Json{{"error", text}};
}

}  // namespace

int run_session(int argc, char** argv, KindByName kind_named)
{
    std::optional<Options> options = parse(argc, argv, kind_named);
    if (!options)
        return usage();

    acp::LaunchCommand command;
    command.program = options->program.front();
    command.args.assign(options->program.begin() + 1, options->program.end());
    command.env.push_back({"PATH", acp::search_path(acp::search_dirs())});
    std::vector<acp::McpServerSpec> servers;
    if (options->bridge) {
        // Splits at the first colon: "s1:ab:cd" gives the session "s1" and the secret "ab:cd", so
        // a secret may contain colons but an id may not.
        std::string::size_type colon = options->session->find(':');
        servers.push_back(acp::McpServerSpec::tavelin(*options->bridge)
                              .with_socket(*options->socket)
                              .with_session(options->session->substr(0, colon))
                              .with_env(acp::session_secret_variable, options->session->substr(colon + 1)));
    }

    // Locals are destroyed in reverse order, so the runtime, whose turns hold a reference to
    // `out`, goes before the events and the output.
    Output out;
    auto events = std::make_shared<PrintingEvents>(out);
    auto runtime = base::Runtime::create();
    if (!runtime) {
        std::cout << "error " << runtime.error().message << std::endl;
        return 1;
    }
    base::Runtime& rt = **runtime;
    acp::SessionStart setup =
        acp::session_start(command, options->kind, options->launch, std::move(servers), *options->cwd, events);
    auto started = rt.block_on(base::with_timeout(AgentSession::start(rt, std::move(setup)), options->limit));
    // There are two layers of result: the outer one fails when the limit runs out, the inner one
    // when the agent itself could not start. The error text is taken from whichever failed.
    if (!started || !*started) {
        std::string text = started ? (*started).error().display()
                                   : "the agent did not start within " + std::to_string(options->limit.count()) + " s";
        std::cout << "error " << text << std::endl;
        // A permission question asked during the start may still hold a thread; it is answered
        // before the runtime is destroyed.
        events->close();
        return 1;
    }
    std::shared_ptr<AgentSession> session = std::move(**started);
    std::cout << "ready" << std::endl;

    // The first matching key decides, so {"prompt":"hi","cancel":true} is a prompt. A bad line is
    // answered with an error and reading goes on.
    for (std::string line; std::getline(std::cin, line);) {
        auto parsed = base::parse_json(line);
        if (!parsed || !parsed->is_object()) {
            out.line(error_line("not a JSON object"));
            continue;
        }
        const nlohmann::json& request = *parsed;
        if (request.contains("prompt") && request["prompt"].is_string()) {
            std::string text = request["prompt"].get<std::string>();
            std::optional<acp::TabContext> tab = tab_of(request);
            // The lambda captures nothing on purpose. A coroutine keeps its parameters in its own
            // frame, but captures stay in the lambda object, which is gone at the end of this
            // iteration while the turn still runs.
            auto turn = [](std::shared_ptr<AgentSession> live, std::string text, std::optional<acp::TabContext> tab,
                           Output& out) -> base::Task<void> {
                auto reason = co_await live->prompt(std::move(text), std::move(tab));
                out.line(reason ? Json{{"result", acp::debug_name(*reason)}} : error_line(reason.error().display()));
            };
            // Not awaited, so the loop can read "cancel" and "decide" during the turn. The
            // prompt's result line can thus come after the results of later commands.
            rt.spawn(turn(session, std::move(text), std::move(tab), out));
        } else if (request.value("cancel", false)) {
            auto cancelled = session->cancel();
            out.line(cancelled ? Json{{"result", nullptr}} : error_line(cancelled.error().display()));
        } else if (request.contains("select") && request.contains("value")) {
            // A "select" that is not text becomes empty and fails the next check, so one error
            // covers a wrong type and an unknown name.
            std::string which = request["select"].is_string() ? request["select"].get<std::string>() : "";
            if ((which != "model" && which != "effort") || !request["value"].is_string()) {
                out.line(error_line("select takes \"model\" or \"effort\" and a value id"));
                continue;
            }
            auto selector = which == "model" ? acp::Selector::Model : acp::Selector::Effort;
            // Unlike a prompt, this holds the loop until it has settled, so its result is printed
            // before the next command is read.
            auto chosen = rt.block_on(session->select(selector, request["value"].get<std::string>()));
            out.line(chosen ? Json{{"result", nullptr}} : error_line(chosen.error().display()));
        } else if (request.contains("decide")) {
            const nlohmann::json& id = request["decide"];
            // Text is taken as the id of the chosen option; anything else, such as null, cancels
            // the question.
            PermissionDecision decision = id.is_string()
                                              ? PermissionDecision{PermissionDecision::Selected{id.get<std::string>()}}
                                              : PermissionDecision{PermissionDecision::Cancelled{}};
            out.line(events->decide(std::move(decision)) ? Json{{"result", nullptr}} : error_line("no open question"));
        } else if (request.value("shutdown", false)) {
            break;
        } else {
            out.line(error_line("unknown command"));
        }
    }
    // Reached by "shutdown" and by the end of input alike. Open questions are answered first, so
    // no turn is still waiting for a decision that this loop will no longer read while the
    // shut-down is awaited.
    events->close();
    rt.block_on(session->shutdown());
    out.line({{"result", nullptr}});
    // Gives up this function's hold on the session while the runtime still exists.
    session.reset();
    return 0;
}

}  // namespace tavelin::test::acphost
