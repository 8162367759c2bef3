/*
 * Runs a scheduled routine as one agent session and records what happens in the run's transcript.
 * AcpRunner::run builds the prompt, finds the agent program, admits the session to its sites,
 * starts it, waits for the bridge and sends a single turn. Meanwhile the session calls RunEvents,
 * which gathers message chunks into lines, answers permission questions and keeps the latest reply
 * and the first store error. Pending text is flushed before another kind of line is written, which
 * keeps the transcript in order. After the turn, run turns that reply and error into the outcome.
 */
#include "core/scheduler/runner.h"

#include <utility>

#include "core/acp/session.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/scheduler/approvals.h"

namespace tavelin::scheduler {

namespace {

constexpr std::string_view bridge_missing =
    "tavelin tools didn't connect: the agent did not start tavelin's MCP server in time";
// Counted in decoded characters, not bytes; the "…" of a cut summary comes on top.
constexpr std::size_t summary_characters = 1000;

acp::AgentKind kind_of(Agent agent)
{
    switch (agent) {
    case Agent::Claude:
        return acp::AgentKind::Claude;
    case Agent::Codex:
        return acp::AgentKind::Codex;
    case Agent::Copilot:
        return acp::AgentKind::Copilot;
    case Agent::Grok:
        return acp::AgentKind::Grok;
    }
    // Reached only by a value outside the enumerators above.
    return acp::AgentKind::Claude;
}

// The first option of the first kind present, in the order given.
acp::PermissionDecision choose(const acp::PermissionPrompt& prompt, acp::PermissionKind first,
                               acp::PermissionKind second)
{
    // The kinds are the outer loop, so preference beats the agent's own order: for options
    // AllowAlways, AllowOnce, allow() still picks AllowOnce.
    for (acp::PermissionKind kind : {first, second})
        for (const acp::PermissionChoice& option : prompt.options)
            if (option.kind == kind)
                return {acp::PermissionDecision::Selected{option.id}};
    // With neither kind on offer the question is cancelled; an option of the opposite meaning is
    // never picked.
    return {acp::PermissionDecision::Cancelled{}};
}

acp::PermissionDecision allow(const acp::PermissionPrompt& prompt)
{
    return choose(prompt, acp::PermissionKind::AllowOnce, acp::PermissionKind::AllowAlways);
}

acp::PermissionDecision reject(const acp::PermissionPrompt& prompt)
{
    return choose(prompt, acp::PermissionKind::RejectOnce, acp::PermissionKind::RejectAlways);
}

}  // namespace

tl::expected<AgentLaunch, std::string> InstalledAgents::command(Agent agent)
{
    const acp::AgentKind kind = kind_of(agent);
    // Looked up once, so detection and the launch command work from the same list of folders.
    const std::vector<std::filesystem::path> folders = acp::search_dirs();
    if (!acp::detect_kind_in(kind, folders).path)
        return tl::unexpected(std::string(acp::display_name(kind)) +
                              " is not installed. Install it with: " + std::string(acp::install_hint(kind)));
    return AgentLaunch{acp::launch_spec_in(kind, folders), kind};
}

std::string run_prompt(const Routine& routine)
{
    std::string sites;
    for (const std::string& origin : routine.allowed_origins)
        sites += (sites.empty() ? "" : ", ") + origin;
    // An empty list means no limit, and the prompt has to say so or the sentence below would name
    // no sites.
    if (routine.allowed_origins.empty())
        sites = "any site the task needs";
    return std::string(base::trim_white_space(routine.prompt)) +
           "\n\n---\ntavelin runs this as the scheduled routine \"" + routine.name +
           "\", with nobody watching. Use the tavelin tools to open and drive tabs. Work only on these sites: " +
           sites + ". When you are done, reply with a short summary of the result.";
}

std::string run_summary(std::string_view reply, std::string_view routine_name)
{
    const std::string_view trimmed = base::trim_white_space(reply);
    if (trimmed.empty())
        return std::string(routine_name) + " finished";
    // Decoding makes the cut fall between characters, never inside a multi-byte one. 1000 times
    // "é" is 2000 bytes yet is returned whole; with 1001, the first 1000 and "…" are returned.
    const std::u32string characters = base::decode_utf8(trimmed);
    if (characters.size() <= summary_characters)
        return std::string(trimmed);
    std::string cut;
    for (std::size_t i = 0; i < summary_characters; ++i)
        base::append_utf8(cut, characters[i]);
    return cut + "…";
}

// ---------------------------------------------------------------------------
// RunEvents

RunEvents::RunEvents(std::string run_id, std::string routine_name, Store store, base::CancellationToken token,
                     bool require_approval, RunnerLimits limits)
    : run_id_(std::move(run_id)),
      routine_name_(std::move(routine_name)),
      store_(std::move(store)),
      token_(std::move(token)),
      require_approval_(require_approval),
      limits_(limits)
{
}

void RunEvents::check_error(const Error& error)
{
    std::lock_guard lock(error_mutex_);
    // Later errors are dropped; the first one becomes the run's outcome in AcpRunner::run.
    if (!first_error_)
        first_error_ = error.message();
}

void RunEvents::check(const Result<void>& written)
{
    if (!written)
        check_error(written.error());
}

void RunEvents::write(TranscriptRole role, std::string text)
{
    check(store_.append_transcript(run_id_, TranscriptEntry{utc_now(), role, std::move(text)}));
}

void RunEvents::flush()
{
    std::optional<Pending> pending;
    {
        // Taking the text out under the lock lets the store write happen after it is released. Of
        // two flushes at once, one gets the text and the other finds nothing, so no chunk is
        // written twice.
        std::lock_guard lock(pending_mutex_);
        pending.swap(pending_);
    }
    // The line carries the time of its first chunk, not the time of this write.
    if (pending)
        check(store_.append_transcript(run_id_,
                                       TranscriptEntry{pending->at, TranscriptRole::Agent, std::move(pending->text)}));
}

RunOutcome RunEvents::fail(std::string text)
{
    // A start cut short by the cancel fails on its own too: the run has
    // ended already, and writes nothing after its cancel.
    if (token_.is_cancelled())
        return tl::unexpected(std::string("Cancelled"));
    // What the agent said before the failure goes in ahead of the failure's own line.
    flush();
    write(TranscriptRole::System, text);
    return tl::unexpected(std::move(text));
}

void RunEvents::clear_reply()
{
    std::lock_guard lock(reply_mutex_);
    reply_.clear();
}

std::string RunEvents::reply() const
{
    std::lock_guard lock(reply_mutex_);
    return reply_;
}

std::optional<std::string> RunEvents::first_error() const
{
    std::lock_guard lock(error_mutex_);
    return first_error_;
}

void RunEvents::on_message_chunk(const std::string& text)
{
    {
        // Each chunk is kept twice: here for the summary, where it stays until the next tool call
        // or permission question, and below for the transcript, where it leaves with each flush.
        std::lock_guard lock(reply_mutex_);
        reply_ += text;
    }
    bool full = false;
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_)
            pending_ = Pending{{}, std::chrono::steady_clock::now(), utc_now()};
        pending_->text += text;
        const auto elapsed = std::chrono::steady_clock::now() - pending_->started;
        // The age is cut to whole seconds before comparing, so 1.9 s counts as 1 and keeps
        // waiting, while 2.0 s flushes. It is checked only when a chunk arrives; no timer runs, so
        // a quiet agent's text waits for the next event that flushes.
        full = pending_->text.size() >= limits_.line_bytes ||
               std::chrono::duration_cast<std::chrono::seconds>(elapsed) > std::chrono::seconds(1);
    }
    if (full)
        flush();
}

// Thoughts go into neither the transcript nor the reply.
void RunEvents::on_thought_chunk(const std::string&) {}

void RunEvents::on_tool_call(const acp::ToolCallEvent& event)
{
    std::string label;
    {
        std::lock_guard lock(titles_mutex_);
        // An update may come without a title, so the last one seen is kept by call id; a call that
        // never had one is shown by its id.
        if (event.title)
            titles_[event.id] = *event.title;
        auto title = titles_.find(event.id);
        label = title != titles_.end() ? title->second : event.id;
    }
    std::string line;
    // A start gives the bare label, an end gives for example "Open page: completed". Other updates
    // return here, before the reply is cleared, so progress reports leave no trace. The status is
    // read only after it matched a text, so it is known to be set.
    if (event.phase == acp::ToolCallPhase::Start)
        line = std::move(label);
    else if (event.status == "completed" || event.status == "failed")
        line = label + ": " + *event.status;
    else
        return;
    // Text from before a tool event is not the final answer; clearing it leaves the summary only
    // what follows the last one.
    clear_reply();
    flush();
    write(TranscriptRole::Tool, std::move(line));
}

// Blocks the calling thread until there is an answer, the approval limit passes, the run is
// cancelled or the wait fails.
acp::PermissionDecision RunEvents::on_permission_request(const acp::PermissionPrompt& prompt)
{
    clear_reply();
    const std::string label = prompt.title.value_or("Let the agent use a tool");
    flush();
    if (!require_approval_) {
        write(TranscriptRole::System, "Allowed: " + label);
        return allow(prompt);
    }
    write(TranscriptRole::System, "Waiting for approval: " + label);
    Approval approval{base::uuid_v4().hyphenated(),
                      types::ApprovalKind::Other,
                      {},
                      label,
                      "routine:" + routine_name_,
                      utc_now(),
                      run_id_};
    // Without a stored approval nobody could answer, so the question is cancelled at once; the
    // kept error later fails the run.
    if (auto stored = store_.create_approval(approval); !stored) {
        check_error(stored.error());
        return {acp::PermissionDecision::Cancelled{}};
    }
    // A cancel wakes the wait at once instead of at the end of its slice.
    base::CancellationRegistration wake =
        token_.on_cancel([store = store_]() mutable { (void)store.notify_approvals(); });
    // The wake-up above only notifies and carries no reason; the token check passed here is how
    // the wait can learn of the cancel.
    const WaitOutcome outcome = wait_for_answer(
        store_, approval.id, run_id_, limits_.approval, [this] { return token_.is_cancelled(); },
        [this](const Error& error) { check_error(error); });
    switch (outcome) {
    case WaitOutcome::Allowed:
        write(TranscriptRole::System, outcome_line(outcome, limits_.approval, label));
        return allow(prompt);
    case WaitOutcome::Denied:
    // No answer in time counts as a no, so an unattended question never turns into a grant.
    case WaitOutcome::TimedOut:
        write(TranscriptRole::System, outcome_line(outcome, limits_.approval, label));
        return reject(prompt);
    // Neither is an answer, so no line is written and the question is cancelled, not rejected.
    case WaitOutcome::Stopped:
    case WaitOutcome::Failed:
        break;
    }
    return {acp::PermissionDecision::Cancelled{}};
}

void RunEvents::on_turn_end(acp::StopReason)
{
    flush();
}

// Only recorded: this does not set the first error, so by itself it does not fail the run.
void RunEvents::on_error(const std::string& message)
{
    flush();
    write(TranscriptRole::System, "Error: " + message);
}

// ---------------------------------------------------------------------------
// AcpRunner

AcpRunner::AcpRunner(Store store, std::shared_ptr<AgentLauncher> launcher, AcpRunnerConfig config,
                     base::Runtime& runtime, RunnerLimits limits)
    : store_(std::move(store)),
      launcher_(std::move(launcher)),
      config_(std::move(config)),
      runtime_(runtime),
      limits_(limits)
{
}

// Returns the same object, not a new one, for chaining onto a temporary. Without this call sites_
// stays null, and run skips both the admission and the bridge wait.
AcpRunner&& AcpRunner::with_sites(std::shared_ptr<RunSites> sites) &&
{
    sites_ = std::move(sites);
    return std::move(*this);
}

// Needs sites_ to be set. The session id is taken by value because the coroutine keeps using it
// across its suspensions.
base::Task<bool> AcpRunner::wait_connected(std::string session)
{
    const auto deadline = std::chrono::steady_clock::now() + limits_.connect_wait;
    for (;;) {
        // Asked before the deadline is looked at, so even a zero wait checks once. The default 20
        // s at 25 ms a step gives at most about 800 checks.
        if (sites_->connected(session))
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await base::sleep_for(limits_.bridge_poll);
    }
}

base::Task<RunOutcome> AcpRunner::run(Routine routine, std::string run_id, base::CancellationToken token)
{
    const std::string prompt = run_prompt(routine);
    auto events = std::make_shared<RunEvents>(run_id, routine.name, store_, token, routine.require_approval, limits_);
    // Written before the launch, so a run that fails to start still shows its prompt.
    events->write(TranscriptRole::User, prompt);

    // Detection probes the program's version: off the workers.
    std::shared_ptr<AgentLauncher> launcher = launcher_;
    const Agent agent = routine.agent;
    auto find = [launcher, agent] { return launcher->command(agent); };
    auto found = co_await runtime_.spawn_blocking(std::move(find));
    // Two layers can fail: first the blocking task itself, then the launcher's search for the
    // program.
    if (!found)
        co_return tl::unexpected(found.error().message);
    if (!*found)
        co_return tl::unexpected(std::move(found->error()));
    AgentLaunch launch = std::move(**found);

    // The same id and secret go to the sites and to the MCP server's settings below, which is what
    // lets a connecting bridge be matched to this run. Run "42" gets "routine-42".
    const std::string session_id = "routine-" + run_id;
    const base::Secret secret = acp::new_session_secret();
    // Ends the admission on every way out from here on. Declared before the session, it is
    // destroyed after the local session pointer.
    std::optional<SitesGuard> guard;
    if (sites_) {
        sites_->start(session_id, secret.view(), routine.allowed_origins);
        guard.emplace(sites_, session_id);
    }
    std::vector<acp::McpServerSpec> servers;
    servers.push_back(acp::McpServerSpec::tavelin(config_.bridge_program)
                          .with_socket(config_.socket)
                          .with_session(session_id)
                          .with_session_secret(secret.view()));
    acp::LaunchOptions options = launch.kind ? acp::LaunchOptions::for_agent(*launch.kind) : acp::LaunchOptions{};
    // The flag also went to RunEvents, where it decides whether a question waits for a person or
    // is allowed on the spot.
    options.prompt_for_tools = routine.require_approval;
    acp::SessionStart setup =
        acp::session_start(launch.command, launch.kind, options, std::move(servers), config_.working_folder, events);

    // The result has three layers, unwrapped from the outside in by the checks below: empty
    // outside means cancelled, empty inside that means the time ran out, and the innermost holds
    // the session or the start's error.
    auto started = co_await base::with_cancellation(
        base::with_timeout(acp::AgentSession::start(runtime_, std::move(setup)), limits_.agent_start), token);
    if (!started)
        co_return tl::unexpected(std::string("Cancelled"));
    if (!*started)
        co_return events->fail(
            "the agent did not start within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.agent_start).count()) + " seconds");
    if (!**started)
        co_return events->fail((*started)->error().display());
    std::shared_ptr<acp::AgentSession> session = std::move(***started);
    // Asked on the cancelling thread, so the agent has the cancel (and the
    // answers to its open questions) before the run's task is torn down.
    base::CancellationRegistration stop_turn = token.on_cancel([session] { (void)session->cancel(); });

    if (sites_) {
        // Empty means cancelled, false means the wait ran out. Either way the prompt is not sent,
        // and the session already started must be shut down before returning.
        std::optional<bool> connected = co_await base::with_cancellation(wait_connected(session_id), token);
        if (!connected || !*connected) {
            co_await session->shutdown();
            if (!connected)
                co_return tl::unexpected(std::string("Cancelled"));
            co_return events->fail(std::string(bridge_missing));
        }
    }

    auto turn = co_await base::with_cancellation(session->prompt(prompt, std::nullopt), token);
    // Starts as a success with empty text. The branches below only fill in failures; the summary
    // comes after the shutdown.
    RunOutcome result;
    // A turn that ended once the cancel came was ended by it, by its answers
    // to the open questions, even when the turn's end got here first.
    if (!turn || token.is_cancelled()) {
        // The cancel answered the open questions: let those answers reach the
        // agent before its end.
        auto answered = [session] { return session->wait_for_answers(std::chrono::seconds(5)); };
        (void)co_await runtime_.spawn_blocking(std::move(answered));
        result = tl::unexpected(std::string("Cancelled"));
    } else if (!*turn) {
        result = tl::unexpected((*turn).error().display());
    } else if (**turn != acp::StopReason::EndTurn) {
        result = tl::unexpected("the agent stopped early (" + std::string(acp::debug_name(**turn)) + ")");
    }
    events->flush();
    // The cancel hook goes first, so a cancel arriving after this does not call into a session
    // that is shutting down.
    stop_turn.reset();
    co_await session->shutdown();
    if (result)
        result = run_summary(events->reply(), routine.name);
    // Comes last because it overrides every result above, a success included: a run with lines
    // missing from its transcript must not count as finished.
    if (auto failed = events->first_error())
        result = tl::unexpected("could not save the run: " + *failed);
    co_return result;
}

}  // namespace tavelin::scheduler
