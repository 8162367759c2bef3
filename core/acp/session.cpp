#include "core/acp/session.h"

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/acp/json_fields.h"
#include "core/acp/permissions.h"
#include "core/acp/updates.h"
#include "core/base/cancellation.h"

namespace tavelin::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct Ready {
    std::shared_ptr<Connection> connection;
    std::string session_id;
    bool embedded_context = false;
};

using ReadyValue = tl::expected<Ready, AcpError>;
using ReadyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ReadyValue)>;

RpcError unfit_answer(const std::string& method)
{
    return RpcError{rpc_code::internal_error, "the answer to `" + method + "` does not fit ACP", std::nullopt};
}

}  // namespace

// The answer to one permission question, written once: by the question's
// task, or by a cancel or the session's end, whichever comes first. The
// writer holds the lock until the line is queued, so an end that closes the
// agent's input after a cancel never closes it under the answer.
class QuestionAnswer {
public:
    QuestionAnswer(std::uint64_t id, Responder responder) : id_(id), responder_(std::move(responder)) {}

    void give(const json& result)
    {
        std::lock_guard lock(mutex_);
        if (!std::exchange(answered_, true))
            responder_.respond(result);
    }
    void refuse(const RpcError& error)
    {
        std::lock_guard lock(mutex_);
        if (!std::exchange(answered_, true))
            responder_.respond_error(error);
    }
    // Answers "cancelled" on the calling thread and stops the task's wait.
    void cancel()
    {
        give(cancelled_answer());
        stopped_.cancel();
    }

    std::uint64_t id() const { return id_; }
    const base::CancellationToken& stopped() const { return stopped_; }

private:
    const std::uint64_t id_;
    Responder responder_;
    std::mutex mutex_;
    bool answered_ = false;
    base::CancellationToken stopped_;
};

// Watches for cancels: a question registers when it arrives, so only a later
// cancel (or the session's end) answers it; one arriving after the end is
// answered at once.
class CancelWatch {
public:
    std::shared_ptr<QuestionAnswer> watch(Responder responder)
    {
        std::shared_ptr<QuestionAnswer> answer;
        bool ended = false;
        {
            std::lock_guard lock(mutex_);
            answer = std::make_shared<QuestionAnswer>(next_id_++, std::move(responder));
            ended = ended_;
            if (!ended)
                open_.emplace(answer->id(), answer);
        }
        if (ended)
            answer->cancel();
        return answer;
    }

    void forget(const QuestionAnswer& answer)
    {
        std::lock_guard lock(mutex_);
        open_.erase(answer.id());
    }

    // Every open question is answered "cancelled" before this returns.
    void raise(bool end = false)
    {
        std::map<std::uint64_t, std::shared_ptr<QuestionAnswer>> open;
        {
            std::lock_guard lock(mutex_);
            ended_ = ended_ || end;
            open.swap(open_);
        }
        for (auto& [id, answer] : open)
            answer->cancel();
    }

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<QuestionAnswer>> open_;
};

// Counts the permission questions between their arrival and the write of
// their answer. A mark is one question; it counts until it goes.
class OpenQuestions {
public:
    class Mark {
    public:
        explicit Mark(OpenQuestions& questions) : questions_(&questions) { questions_->change(+1); }
        Mark(Mark&& other) noexcept : questions_(std::exchange(other.questions_, nullptr)) {}
        Mark& operator=(Mark&&) = delete;
        ~Mark()
        {
            if (questions_)
                questions_->change(-1);
        }

    private:
        OpenQuestions* questions_;
    };

    bool wait_until_none(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return none_.wait_for(lock, limit, [this] { return open_ == 0; });
    }

private:
    void change(int by)
    {
        {
            std::lock_guard lock(mutex_);
            open_ += by;
        }
        if (by < 0)
            none_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable none_;
    int open_ = 0;
};

// What the start, the session and the connection task share.
struct SessionState {
    SessionStart setup;

    mutable std::mutex options_mutex;
    std::vector<ConfigOption> options;

    std::mutex tracker_mutex;
    ToolTracker tracker;

    CancelWatch cancels;
    OpenQuestions questions;

    // The ready slot: taken once, by whichever side reports first.
    std::mutex ready_mutex;
    bool ready_sender = true;
    bool ready_receiver = true;
    ReadyChannel ready;

    // Sent by the session's end, and by a start that fails or is abandoned.
    base::CancellationToken stop;
    // Aborts the connection task when shutdown has waited long enough.
    base::CancellationToken abort;
    // Cancelled once the connection task has ended.
    base::CancellationToken finished;
    // Cancelled once the connection task has reported how a ready session's
    // connection ended (or has ended without reporting).
    base::CancellationToken end_reported;

    SessionState(asio::any_io_executor executor, SessionStart start)
        : setup(std::move(start)), tracker(setup.cwd), ready(executor, 1)
    {
    }

    std::vector<ConfigOption> options_copy() const
    {
        std::lock_guard lock(options_mutex);
        return options;
    }

    // Hands the start its outcome; false when the start is no longer there.
    bool report(ReadyValue value)
    {
        std::lock_guard lock(ready_mutex);
        if (!ready_sender)
            return false;
        ready_sender = false;
        ready.try_send(boost::system::error_code(), std::move(value));
        return ready_receiver;
    }

    // True while the start has not been given an outcome.
    bool has_sender()
    {
        std::lock_guard lock(ready_mutex);
        return ready_sender;
    }

    // Drops the sender; true when it was still there.
    bool drop_sender()
    {
        std::lock_guard lock(ready_mutex);
        return std::exchange(ready_sender, false);
    }
};

namespace {

json initialize_params()
{
    return json{{"protocolVersion", 1},
                {"clientCapabilities",
                 {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                  {"terminal", false},
                  {"auth", {{"terminal", false}}}}},
                {"clientInfo", {{"name", "tavelin"}, {"version", "0.1.0"}}}};
}

void on_update(SessionState& state, const json& params)
{
    const json update = params.is_object() ? params.value("update", json()) : json();
    if (auto options = config_option_update(update)) {
        if (auto read = read_config_options(*options)) {
            std::lock_guard lock(state.options_mutex);
            state.options = std::move(*read);
        }
    }
    std::lock_guard lock(state.tracker_mutex);
    dispatch_update(*state.setup.events, state.tracker, update, state.setup.log);
}

// `mark` counts the question until its answer is written, or until the
// frame goes when the runtime never runs it.
base::Task<void> ask(base::Runtime& runtime, std::shared_ptr<SessionState> state, PermissionPrompt prompt,
                     std::shared_ptr<QuestionAnswer> answer, [[maybe_unused]] OpenQuestions::Mark mark)
{
    std::shared_ptr<AgentEvents> events = state->setup.events;
    auto question = runtime.spawn_blocking([events, prompt] { return events->on_permission_request(prompt); });
    std::optional<base::Result<PermissionDecision>> decision =
        co_await base::with_cancellation(std::move(question), answer->stopped());
    state->cancels.forget(*answer);
    answer->give(decision && *decision ? permission_answer(prompt, **decision) : cancelled_answer());
}

void on_permission(base::Runtime& runtime, const std::shared_ptr<SessionState>& state, const json& params,
                   Responder responder)
{
    std::shared_ptr<QuestionAnswer> answer = state->cancels.watch(std::move(responder));
    if (state->setup.allow_tavelin_tools) {
        if (auto option = tavelin_tool_allow_once(params)) {
            state->cancels.forget(*answer);
            return answer->give({{"outcome", {{"outcome", "selected"}, {"optionId", *option}}}});
        }
    }
    std::optional<PermissionPrompt> prompt = to_prompt(params);
    if (!prompt) {
        state->cancels.forget(*answer);
        return answer->refuse(RpcError{rpc_code::invalid_params, "Invalid params", std::nullopt});
    }
    runtime.spawn(ask(runtime, state, std::move(*prompt), std::move(answer), OpenQuestions::Mark(state->questions)));
}

// "initialize" and "session/new"; true when the start took the session.
base::Task<tl::expected<bool, RpcError>> hand_shake(std::shared_ptr<Connection> connection,
                                                    std::shared_ptr<SessionState> state)
{
    auto initialized = co_await connection->request("initialize", initialize_params());
    if (!initialized)
        co_return tl::unexpected(initialized.error());
    if (!initialized->is_object())
        co_return tl::unexpected(unfit_answer("initialize"));
    bool embedded = false;
    if (const json* capabilities = member(*initialized, "agentCapabilities"))
        if (const json* prompts = member(*capabilities, "promptCapabilities"))
            if (const json* flag = member(*prompts, "embeddedContext"))
                embedded = *flag == true;

    json request = {{"cwd", state->setup.cwd.string()}, {"mcpServers", state->setup.mcp_servers}};
    auto created = co_await connection->request("session/new", std::move(request));
    if (!created)
        co_return tl::unexpected(created.error());
    if (!created->is_object() || !created->value("sessionId", json()).is_string())
        co_return tl::unexpected(unfit_answer("session/new"));
    std::optional<std::vector<ConfigOption>> options = std::vector<ConfigOption>{};
    if (auto list = created->find("configOptions"); list != created->end() && !list->is_null())
        options = read_config_options(*list);
    if (!options)
        co_return tl::unexpected(unfit_answer("session/new"));
    {
        // An update that came before the answer wins over it.
        std::lock_guard lock(state->options_mutex);
        if (state->options.empty())
            state->options = std::move(*options);
    }
    Ready ready{connection, (*created)["sessionId"].get<std::string>(), embedded};
    co_return state->report(ReadyValue(std::move(ready)));
}

// Closes the agent's input, then signals its group until it has exited, and
// ends what it left in its group before reaping it.
base::Task<void> end_agent(base::ChildProcess& process, Connection& connection, const CloseTimes& times)
{
    connection.close();
    std::optional<bool> exited = co_await base::with_timeout(process.wait_exited(), times.terminate_after);
    if (!exited) {
        process.kill_group(SIGTERM);
        exited = co_await base::with_timeout(process.wait_exited(), times.kill_after);
    }
    process.kill_group(SIGKILL);
    if (!exited)
        co_await process.wait_exited();
    process.reap();
}

// The reading of the agent's stream, alongside the connection task.
struct Reader {
    std::mutex mutex;
    std::optional<tl::expected<void, RpcError>> result;

    std::optional<tl::expected<void, RpcError>> take()
    {
        std::lock_guard lock(mutex);
        return result;
    }
};

base::Task<void> read_stream(std::shared_ptr<Connection> connection, std::shared_ptr<Reader> reader,
                             base::CancellationToken ended)
{
    auto result = co_await connection->run();
    {
        std::lock_guard lock(reader->mutex);
        reader->result = std::move(result);
    }
    ended.cancel();
}

// Longer than any session: waits that only a token ends.
constexpr auto forever = std::chrono::hours(24 * 365 * 100);

// How long an agent that quit during its start may take to close standard
// error after its output.
constexpr auto last_words_wait = std::chrono::seconds(2);

base::Task<void> run_connection(base::Runtime& runtime, std::shared_ptr<SessionState> state)
{
    std::weak_ptr<SessionState> weak = state;
    ConnectionHandlers handlers;
    handlers.on_notification = [weak](const std::string& method, const json& params) {
        if (auto strong = weak.lock(); strong && method == "session/update")
            on_update(*strong, params);
    };
    handlers.served_request = "session/request_permission";
    handlers.on_request = [weak, &runtime](const json& params, Responder responder) {
        if (auto strong = weak.lock())
            on_permission(runtime, strong, params, std::move(responder));
        else
            responder.respond(cancelled_answer());
    };

    auto started = Connection::start(state->setup.config, std::move(handlers));
    if (!started) {
        state->report(tl::unexpected(AcpError::start(started.error())));
        co_return;
    }
    std::shared_ptr<Connection> connection = started->connection;
    base::ChildProcess& process = started->process;
    // Whatever ends this task (an abort included) closes the connection; the
    // process, dropped unreaped, takes its group with it.
    struct Closer {
        Connection& connection;
        ~Closer() { connection.close(); }
    } closer{*connection};

    base::CancellationToken ended = state->stop.child();
    auto reader = std::make_shared<Reader>();
    runtime.spawn(read_stream(connection, reader, ended));

    tl::expected<void, RpcError> result;
    std::optional<tl::expected<bool, RpcError>> shaken =
        co_await base::with_cancellation(hand_shake(connection, state), ended);
    if (shaken && !*shaken) {
        result = tl::unexpected(shaken->error());
    } else if (shaken && **shaken) {
        co_await base::with_cancellation(base::sleep_for(forever), ended);
    }
    // A request cut off by the stream's end says less than the end itself,
    // which the reader is about to hand over.
    if (!result && is_connection_terminated(result.error()) && !reader->take())
        co_await base::with_cancellation(base::sleep_for(forever), ended);
    if (auto read = reader->take(); read && (result || is_connection_terminated(result.error())))
        result = *read;
    // Reported before the agent is ended, which may take the kill delays: a
    // prompt cut off by this end waits for it, so its caller's turn end
    // comes after the error.
    bool ready = !state->has_sender();
    if (ready && !result)
        state->setup.events->on_error(AcpError::agent(display_text(result.error())).display());
    std::string last_words;
    if (!ready && result) {
        // The agent ended its output before its session was ready: what it
        // wrote last to standard error says why, once that stream has ended
        // too (a stream something else keeps open is not waited for long).
        base::CancellationToken heard = state->stop.child();
        base::CancellationRegistration on_end = connection->errors_ended().on_cancel([heard] { heard.cancel(); });
        (void)co_await base::with_cancellation(base::sleep_for(last_words_wait), heard);
        last_words = connection->last_error_line();
    }
    state->end_reported.cancel();
    co_await end_agent(process, *connection, state->setup.times.close);

    if (!ready) {
        state->report(result ? ReadyValue(tl::unexpected(AcpError::closed(std::move(last_words))))
                             : ReadyValue(tl::unexpected(classify_error(result.error(), state->setup.kind))));
    }
}

base::Task<void> abortable(base::Task<void> task, base::CancellationToken abort)
{
    (void)co_await base::with_cancellation(std::move(task), std::move(abort));
}

}  // namespace

SessionStart session_start(const LaunchCommand& command, std::optional<AgentKind> kind, const LaunchOptions& options,
                           std::vector<McpServerSpec> servers, std::filesystem::path cwd,
                           std::shared_ptr<AgentEvents> events)
{
    SessionStart start;
    start.config = agent_config(command);
    for (auto& [name, value] : launch_env(command, kind, options.model))
        start.config.env[name] = value;
    start.kind = kind;
    start.model = options.model;
    start.effort = options.effort;
    start.allow_tavelin_tools = !options.prompt_for_tools && allows_tavelin_tools(kind, servers);
    for (McpServerSpec& server : servers)
        start.mcp_servers.push_back(json(to_acp_server(std::move(server))));
    start.cwd = std::move(cwd);
    start.events = std::move(events);
    return start;
}

base::Task<tl::expected<std::unique_ptr<AgentSession>, AcpError>> AgentSession::start(base::Runtime& runtime,
                                                                                      SessionStart setup)
{
    auto state = std::make_shared<SessionState>(runtime.executor(), std::move(setup));
    // Until the session exists, leaving this coroutine by any way stops the
    // connection task, which then ends the agent.
    struct Abandon {
        std::shared_ptr<SessionState> state;
        ~Abandon()
        {
            if (!state)
                return;
            {
                std::lock_guard lock(state->ready_mutex);
                state->ready_receiver = false;
            }
            state->cancels.raise(true);
            state->stop.cancel();
        }
    } abandon{state};

    runtime.spawn(abortable(run_connection(runtime, state), state->abort), [state](std::exception_ptr error) {
        if (error)
            state->setup.log.error("the agent connection task failed");
        // A start still waiting learns that no outcome will come.
        if (state->drop_sender())
            state->ready.close();
        state->end_reported.cancel();
        state->finished.cancel();
    });

    auto [error, ready] = co_await state->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted)
        throw boost::system::system_error(error);
    if (error)
        co_return tl::unexpected(AcpError::closed());
    if (!ready)
        co_return tl::unexpected(ready.error());

    std::unique_ptr<AgentSession> session(
        new AgentSession(runtime, state, ready->connection, ready->session_id, ready->embedded_context));
    abandon.state.reset();

    const SessionStart& wanted = state->setup;
    if (wanted.model && session->current_model() != wanted.model) {
        for (const ModelChoice& model : session->available_models()) {
            if (model.id == *wanted.model) {
                (void)co_await session->set_model(*wanted.model);
                break;
            }
        }
    }
    if (wanted.effort && session->current_effort() != wanted.effort) {
        for (const std::string& effort : session->available_efforts()) {
            if (effort == *wanted.effort) {
                (void)co_await session->select(Selector::Effort, *wanted.effort);
                break;
            }
        }
    }
    co_return session;
}

AgentSession::AgentSession(base::Runtime& runtime, std::shared_ptr<SessionState> state,
                           std::shared_ptr<Connection> connection, std::string session_id, bool embedded_context)
    : runtime_(runtime),
      state_(std::move(state)),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)),
      embedded_context_(embedded_context)
{
}

AgentSession::~AgentSession()
{
    // The open questions' answers are queued before the stop, which closes the agent's input.
    state_->cancels.raise(true);
    state_->stop.cancel();
}

base::Task<tl::expected<StopReason, AcpError>> AgentSession::prompt(std::string text, std::optional<TabContext> tab)
{
    json blocks = json::array();
    if (tab)
        blocks.push_back(context_block(*tab, embedded_context_));
    blocks.push_back(json{{"type", "text"}, {"text", std::move(text)}});
    json params = {{"sessionId", session_id_}, {"prompt", std::move(blocks)}};
    auto answer = co_await connection_->request("session/prompt", std::move(params));
    std::optional<StopReason> reason;
    if (answer && answer->is_object() && answer->value("stopReason", json()).is_string())
        reason = stop_reason_from_wire((*answer)["stopReason"].get<std::string>());
    if (answer && !reason)
        answer = tl::unexpected(unfit_answer("session/prompt"));
    if (!answer) {
        // Some agents ask for sign-in only when the first prompt comes.
        AcpError error = answer.error().code == rpc_code::auth_required
                             ? classify_error(answer.error(), state_->setup.kind)
                             : AcpError::agent(display_text(answer.error()));
        if (is_connection_terminated(answer.error())) {
            // The connection task reports the end itself; waiting for that
            // keeps its error before the caller's turn end.
            base::CancellationToken reported = state_->end_reported;
            co_await base::with_cancellation(base::sleep_for(forever), reported);
        } else {
            state_->setup.events->on_error(error.display());
        }
        co_return tl::unexpected(std::move(error));
    }
    state_->setup.events->on_turn_end(*reason);
    co_return *reason;
}

bool AgentSession::wait_for_answers(std::chrono::milliseconds limit)
{
    return state_->questions.wait_until_none(limit);
}

tl::expected<void, AcpError> AgentSession::cancel()
{
    state_->cancels.raise();
    auto sent = connection_->notify("session/cancel", json{{"sessionId", session_id_}});
    if (!sent)
        return tl::unexpected(AcpError::agent(display_text(sent.error())));
    return {};
}

base::Task<void> AgentSession::shutdown()
{
    bool first = !shut_down_;
    shut_down_ = true;
    state_->cancels.raise(true);
    state_->stop.cancel();
    base::CancellationToken finished = state_->finished;
    auto wait = state_->setup.times.shutdown_wait;
    bool in_time = !first || co_await base::with_timeout(finished.cancelled(), wait);
    if (!in_time) {
        state_->abort.cancel();
        // An aborted task unwinds at once; the wait only bounds a fault.
        bool aborted = co_await base::with_timeout(finished.cancelled(), wait);
        (void)aborted;
    }
}

base::Task<tl::expected<void, AcpError>> AgentSession::select(Selector selector, std::string value)
{
    tl::expected<std::string, AcpError> option = option_for(selector, state_->options_copy(), value);
    if (!option)
        co_return tl::unexpected(option.error());
    json params = {{"sessionId", session_id_}, {"configId", *option}, {"value", value}};
    auto answer = co_await connection_->request("session/set_config_option", std::move(params));
    if (answer && !answer->is_object())
        answer = tl::unexpected(unfit_answer("session/set_config_option"));
    if (!answer)
        co_return tl::unexpected(AcpError::agent(display_text(answer.error())));
    if (auto list = answer->find("configOptions"); list != answer->end() && !list->is_null()) {
        auto options = read_config_options(*list);
        if (!options)
            co_return tl::unexpected(AcpError::agent(display_text(unfit_answer("session/set_config_option"))));
        std::lock_guard lock(state_->options_mutex);
        state_->options = std::move(*options);
    }
    co_return tl::expected<void, AcpError>();
}

base::Task<tl::expected<void, AcpError>> AgentSession::set_model(std::string model)
{
    co_return co_await select(Selector::Model, std::move(model));
}

std::optional<std::string> AgentSession::current_model() const
{
    return current_value(Selector::Model, state_->options_copy());
}

std::optional<std::string> AgentSession::current_effort() const
{
    return current_value(Selector::Effort, state_->options_copy());
}

std::vector<ModelChoice> AgentSession::available_models() const
{
    return acp::available_models(state_->options_copy());
}

std::vector<std::string> AgentSession::available_efforts() const
{
    return acp::available_efforts(state_->options_copy());
}

}  // namespace tavelin::acp
