/*
 * Runs the browser tools that an agent calls by name and decides which of them may act. A call
 * goes through call_tool to its row in a static table, which parses the arguments and starts the
 * tool method. The run helpers wrap a tool's body: they mark the tab as active, turn failures into
 * results and write the audit line. Site gates, tab visibility and approve decide whether an
 * action may go ahead, using the session that admit attached to this copy of the service. Copies
 * share one Inner, which holds the driver, the audit log and the locked per-tab records.
 */
#include "core/mcp/service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/base/text.h"
#include "core/mcp/args.h"
#include "core/mcp/audit.h"
#include "core/mcp/catalogue.h"

// In coroutines below, closures are named before they are awaited: g++ 12
// destroys a lambda or braced aggregate written inside a co_await
// expression twice, which frees what the closure captured.

namespace tavelin::mcp {

using types::ApprovalKind;
using types::TabInfo;

// State shared by every copy of a service. The driver, policy, audit log and log are set in create
// before the pointer is shared and are not reassigned later, so they are read without a lock; the
// per-tab maps change during calls and each has its own mutex.
struct McpService::Inner {
    std::shared_ptr<types::BrowserDriver> driver;
    Policy policy;
    std::shared_ptr<AuditLog> audit;
    base::Log log;

    // Atomic, so that concurrent approvals get different numbers, and therefore different request
    // ids, without taking a lock.
    std::atomic<std::uint64_t> approval_counter{0};

    std::mutex element_refs_lock;
    std::map<TabId, std::map<std::string, ElementRef>> element_refs;  // guarded by element_refs_lock

    std::mutex fills_lock;
    std::map<TabId, TabFills> fills;  // guarded by fills_lock
};

namespace {

// A session id with this prefix is held to its routine's sites and, once its secret is verified,
// may have its approvals answered by the routine approver instead of the driver.
constexpr std::string_view routine_prefix = "routine-";
constexpr std::string_view client_left_text = "the client left before the call ended";

constexpr std::string_view instructions =
    "Drive the user's tavelin browser tabs. Call tabs_list first, or tab_open for a new page, read_page or "
    "snapshot to see a page, then click, type_text, press_key or select_option with refs from the latest "
    "snapshot. On a sign-in page, call login to fill the user's saved 1Password credentials; you never see "
    "them. Risky actions (signing in, buying, sending, submitting, deleting) ask the user and may be declined.";

using CallResult = tl::expected<ToolResult, RpcError>;

// One question to the user, shared by the blocking call that asks and the
// call that stops waiting for it. The driver hears of a withdrawal only
// while it is being asked, and its request_approval cannot return while the
// withdrawal is being passed on. Threads: any (blocking pool).
class Question {
public:
    Question(std::shared_ptr<types::BrowserDriver> driver, types::ApprovalRequest request)
        : driver_(std::move(driver)), request_(std::move(request))
    {
    }

    // The user's answer; false at once when withdrawn before it was asked.
    bool ask()
    {
        {
            // The withdrawn check and the setting of asking_ share one lock. A withdrawal
            // therefore comes either before both, and nothing is asked, or after both, and reaches
            // the driver.
            std::lock_guard guard(lock_);
            if (withdrawn_)
                return false;
            asking_ = true;
        }
        // Runs without the lock because it waits for the user; if the lock were held here,
        // withdraw could not get in until the answer had arrived.
        const bool approved = driver_->request_approval(request_);
        // Taking the lock again makes this thread wait for a withdraw in progress. Once asking_ is
        // false, a later withdraw no longer names this request to the driver.
        std::lock_guard guard(lock_);
        asking_ = false;
        return approved;
    }

    void withdraw()
    {
        // The lock stays held across the driver call, so ask cannot finish in between and leave
        // the driver withdrawing a question that is already over.
        std::lock_guard guard(lock_);
        withdrawn_ = true;
        if (asking_)
            driver_->withdraw_approval(request_.id);
    }

private:
    const std::shared_ptr<types::BrowserDriver> driver_;
    const types::ApprovalRequest request_;
    std::mutex lock_;
    bool asking_ = false;     // guarded by lock_
    bool withdrawn_ = false;  // guarded by lock_
};

// Turns a failure into an ordinary tool result with the error flag set, so the agent can read the
// text. An RpcError, by contrast, rejects the call itself.
ToolResult failure_result(const Failure& failure)
{
    return ToolResult{{ContentItem::of_text(failure.text)}, true};
}

// Returns a pointer into value, or null when value is not an object or lacks the key. The pointer
// is valid only while value lives unchanged.
const nlohmann::json* member(const nlohmann::json& value, const char* key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// Walks nested objects one key at a time. For {"frameTree", "frame", "id"} it enters two objects
// and returns the string under "id"; a missing step, or a last value that is not a string, gives
// null. The result points into root.
const std::string* string_at(const nlohmann::json& root, std::initializer_list<const char*> path)
{
    const nlohmann::json* at = &root;
    for (const char* key : path) {
        at = member(*at, key);
        if (at == nullptr)
            return nullptr;
    }
    return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

std::string join(std::span<const std::string> parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// The tool table: one row per tool in registration order.
struct ToolTable {
    using Handler = base::Task<CallResult> (*)(const McpService&, RequestContext, std::string, const nlohmann::json*);
    // A name as the client sends it and the function that parses its arguments and runs it. The
    // arguments pointer given to the function is null when the call carried none.
    struct Row {
        std::string_view name;
        Handler call;
    };

    static base::Task<CallResult> tabs_list(const McpService& service, RequestContext context, std::string,
                                            const nlohmann::json*)
    {
        // tabs_list takes no arguments and ignores whatever a call carries.
        co_return co_await service.tabs_list(std::move(context));
    }

    // Makes a table handler from an argument record and a tool method, so all tools that take
    // arguments share this parsing step. The tool method takes its arguments by value, which lets
    // them move into its own call.
    template <ArgumentRecord Args, base::Task<ToolResult> (McpService::*Tool)(RequestContext, Args) const>
    static base::Task<CallResult> tool(const McpService& service, RequestContext context, std::string,
                                       const nlohmann::json* arguments)
    {
        // Arguments that cannot be read end the call with a protocol error before the tool method
        // starts, so nothing is done in the browser for them.
        auto args = read_args<Args>(arguments);
        if (!args)
            co_return tl::unexpected(RpcError{invalid_params_code, args.error().message});
        co_return co_await (service.*Tool)(std::move(context), std::move(*args));
    }

    // A new tool needs its row at the same index as its catalogue entry; create compares names
    // position by position and aborts on the first difference.
    static constexpr Row rows[] = {
        {"tabs_list", &tabs_list},
        {"tab_open", &tool<TabOpenArgs, &McpService::tab_open>},
        {"tab_close", &tool<TabArgs, &McpService::tab_close>},
        {"tab_focus", &tool<TabArgs, &McpService::tab_focus>},
        {"navigate", &tool<NavigateArgs, &McpService::navigate>},
        {"read_page", &tool<ReadPageArgs, &McpService::read_page>},
        {"snapshot", &tool<TabArgs, &McpService::snapshot>},
        {"click", &tool<ClickArgs, &McpService::click>},
        {"type_text", &tool<TypeTextArgs, &McpService::type_text>},
        {"scroll", &tool<ScrollArgs, &McpService::scroll>},
        {"wait_for", &tool<WaitForArgs, &McpService::wait_for>},
        {"screenshot", &tool<TabArgs, &McpService::screenshot>},
        {"press_key", &tool<PressKeyArgs, &McpService::press_key>},
        {"select_option", &tool<SelectOptionArgs, &McpService::select_option>},
        {"go_back", &tool<TabArgs, &McpService::go_back>},
        {"go_forward", &tool<TabArgs, &McpService::go_forward>},
        {"login", &tool<LoginArgs, &McpService::login>},
    };

    static const Row* find(std::string_view name)
    {
        for (const Row& row : rows)
            if (row.name == name)
                return &row;
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Construction and admission

McpService McpService::create(std::shared_ptr<types::BrowserDriver> driver, Policy policy,
                              std::shared_ptr<AuditLog> audit, base::Log log)
{
    if (!driver || !audit) {
        std::fputs("McpService::create needs a driver and an audit log\n", stderr);
        std::abort();
    }
    // Every catalogue entry must have a row, in the same order, or a listed
    // tool could not be called.
    const auto& catalogue = tool_catalogue();
    // Sizes are compared first so that the loop never indexes past the shorter list. With 17 rows
    // and 18 catalogue entries the loop does not run at all and create aborts.
    bool table_matches = std::size(ToolTable::rows) == catalogue.size();
    for (std::size_t i = 0; table_matches && i < catalogue.size(); ++i)
        table_matches = ToolTable::rows[i].name == catalogue[i].name;
    if (!table_matches) {
        std::fputs("the tool table does not match the tool catalogue\n", stderr);
        std::abort();
    }

    McpService service;
    auto inner = std::make_shared<Inner>();
    inner->driver = std::move(driver);
    inner->policy = std::move(policy);
    inner->audit = std::move(audit);
    inner->log = std::move(log);
    service.inner_ = std::move(inner);
    return service;
}

// Like the other with_ functions, this changes one field of a copy and leaves the original as it
// was. inner_ is copied as a shared pointer, so both services keep using the same driver, approval
// counter and per-tab records.
McpService McpService::with_one_password(std::shared_ptr<OnePassword> runner) const
{
    McpService copy = *this;
    copy.one_password_ = std::move(runner);
    return copy;
}

McpService McpService::with_routine_sites(RoutineSites cell) const
{
    McpService copy = *this;
    copy.routine_sites_ = std::move(cell);
    return copy;
}

McpService McpService::with_routine_approvals(RoutineApprovals cell) const
{
    McpService copy = *this;
    copy.routine_approvals_ = std::move(cell);
    return copy;
}

McpService McpService::with_skip_confirmation(SkipConfirmation cell) const
{
    McpService copy = *this;
    copy.skip_confirmation_ = std::move(cell);
    return copy;
}

McpService McpService::with_session_secrets(SessionSecrets cell) const
{
    McpService copy = *this;
    copy.session_secrets_ = std::move(cell);
    return copy;
}

McpService McpService::with_session(types::AgentSessionId session) const
{
    McpService copy = *this;
    copy.session_ = std::move(session);
    return copy;
}

// Gives the service copy that one client will use, or nullopt to refuse the client. Without a
// claim the copy has no session. An accepted secret gives a verified session; any other claim
// gives an unverified one, provided its id is not reserved.
std::optional<McpService> McpService::admit(std::optional<SessionClaim> claim) const
{
    McpService copy = *this;
    // The copy starts with no identity, so a session or verified mark on the service being copied
    // cannot pass to the new client.
    copy.session_.reset();
    copy.secret_verified_ = false;
    if (!claim)
        return copy;

    if (claim->secret) {
        bool used = false;
        if (session_secrets_) {
            SessionSecrets secrets = *session_secrets_;  // a handle onto the shared cell
            used = secrets.use_secret(claim->session, claim->secret->view());
        }
        // The secret is cleared once it has been checked, whether or not it was accepted; the code
        // below needs only the used flag.
        claim->secret->clear();
        if (used) {
            // A run whose sites are gone has ended even if its secret lingers.
            if (routine_sites_ && claim->session.starts_with(routine_prefix) && !routine_sites_->get(claim->session))
                return std::nullopt;
            copy.session_ = std::move(claim->session);
            copy.secret_verified_ = true;
            return copy;
        }
    }
    // Reached by claims without a secret and by those whose secret was not accepted. Here the id
    // is merely the client's word, so reserved ids are refused and secret_verified_ stays false
    // for the rest.
    if (is_reserved_session(claim->session))
        return std::nullopt;
    copy.session_ = std::move(claim->session);
    return copy;
}

const Policy& McpService::policy() const
{
    return inner_->policy;
}

types::BrowserDriver& McpService::driver() const
{
    return *inner_->driver;
}

const std::shared_ptr<types::BrowserDriver>& McpService::driver_handle() const
{
    return inner_->driver;
}

// Looks at the id alone and says nothing about whether it was proved; code that grants something
// on this basis must also check secret_verified_, as the approval path does.
bool McpService::is_routine_session() const
{
    return session_ && session_->starts_with(routine_prefix);
}

// ---------------------------------------------------------------------------
// MCP handler

ServerInfo McpService::server_info() const
{
    return ServerInfo{"tavelin", "0.1.0", std::string(instructions)};
}

nlohmann::ordered_json McpService::tool_list() const
{
    return tool_list_json();
}

bool McpService::has_tool(std::string_view name) const
{
    return ToolTable::find(name) != nullptr;
}

// name and arguments are taken by value and so live in this coroutine's frame. That keeps the args
// pointer valid while the handler is awaited.
base::Task<CallResult> McpService::call_tool(RequestContext context, std::string name,
                                             std::optional<nlohmann::json> arguments)
{
    const ToolTable::Row* row = ToolTable::find(name);
    if (row == nullptr)
        co_return tl::unexpected(RpcError{invalid_params_code, "tool not found"});
    const nlohmann::json* args = arguments ? &*arguments : nullptr;
    co_return co_await row->call(*this, std::move(context), std::move(name), args);
}

// ---------------------------------------------------------------------------
// Runner

base::Task<ToolResult> McpService::run(RequestContext context, std::string tool, nlohmann::ordered_json args,
                                       std::optional<TabId> tab, Body body) const
{
    // Not a coroutine itself: the call's frame is run_detailed's alone.
    DetailedBody detailed = [body = std::move(body)](DetailCell&) { return body(); };
    return run_detailed(std::move(context), std::move(tool), std::move(args), tab, std::move(detailed));
}

// Runs a tool's body between marking the tab and writing the audit line. Failures and exceptions
// are gathered into outcome first, so that both the audit line and the result are built in one
// place whichever way the body ended.
base::Task<ToolResult> McpService::run_detailed(RequestContext context, std::string tool, nlohmann::ordered_json args,
                                                std::optional<TabId> tab, DetailedBody body) const
{
    std::optional<Activity> activity;
    if (tab)
        activity = co_await mark_active(*tab);

    // Lives in this frame and is lent to the body by reference, so the body must not leave work
    // behind that still writes to it after it has ended.
    DetailCell detail;
    Outcome<Contents> outcome;
    std::exception_ptr thrown;
    std::string thrown_text;
    try {
        outcome = co_await body(detail);
    } catch (const std::exception& e) {
        // A handler may not contain co_await, and the cancellation check below needs one, so the
        // exception is stored here and dealt with after the block.
        thrown = std::current_exception();
        thrown_text = e.what();
    }
    // The server cancels a call whose client has gone. The body then ends
    // with the cancellation or with a failure it caused (a blocking call cut
    // off), and the call still gets its audit line.
    const bool cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                           boost::asio::cancellation_type::none;
    // A body that succeeded despite the cancellation keeps its result and is audited as ok. If the
    // body threw, thrown stays set in this branch, so the audit line is written first and the
    // exception then travels on; the other branch clears it and returns an error result.
    if (cancelled && (thrown || !outcome)) {
        outcome = tl::unexpected(Failure::Error(std::string(client_left_text)));
    } else if (thrown) {
        // A body must not throw, but if one does the agent gets an error
        // result instead of a dropped call.
        outcome = tl::unexpected(Failure::Error("internal error: " + thrown_text));
        thrown = nullptr;
    }

    // Once cancelled every await throws; a still armed activity resets
    // itself when released.
    if (activity && !cancelled)
        co_await activity->clear();

    nlohmann::ordered_json detail_json;  // null: no detail
    for (auto& [key, value] : detail.fields())
        detail_json[key] = std::move(value);
    // Set after the body's own fields, so a detail that also used the key "session" is replaced by
    // the real session id.
    if (session_)
        detail_json["session"] = *session_;
    // The failure text may quote what args redact (a text waited for); the
    // agent's result keeps it whole.
    std::string outcome_text = outcome ? std::string("ok") : redact_outcome(outcome.error().outcome(), args);
    auto written =
        inner_->audit->record_detail(client_name(context), tool, redact_args(args), outcome_text, &detail_json);
    // By now the tool has already acted, so a failed audit write is logged and does not change the
    // result; reporting an error could lead the agent to repeat the action.
    if (!written)
        inner_->log.warning("tavelin-mcp: audit log write failed: " + written.error().message);

    if (thrown)
        std::rethrow_exception(thrown);

    if (!outcome)
        co_return failure_result(outcome.error());
    co_return ToolResult{std::move(*outcome), false};
}

// ---------------------------------------------------------------------------
// DevTools

base::Task<Outcome<nlohmann::json>> McpService::cdp(TabId tab, std::string method, nlohmann::ordered_json params) const
{
    auto driver = driver_handle();
    std::string text = base::to_json_text(params);
    // The parameters may hold a password being filled: the text is wiped as
    // soon as the driver has it back.
    auto send = [driver, tab, method = std::move(method), text = std::move(text)]() mutable {
        auto result = driver->cdp(tab, method, text);
        base::wipe(text);
        return result;
    };
    // Two layers can fail. CO_TRY passes on a failure to run the blocking call; the check after it
    // handles an error reported by the driver.
    CO_TRY(auto answer, co_await blocking(std::move(send)));
    if (!answer)
        co_return tl::unexpected(Failure::from(answer.error()));
    auto parsed = base::parse_json(*answer, base::DuplicateKeys::keep_last);
    if (!parsed)
        co_return tl::unexpected(Failure::Error("bad CDP response: " + parsed.error().message));
    co_return std::move(*parsed);
}

// Reads the ids of the page's top frame. The loader id belongs to one document load, so it tells a
// page from the one that replaces it in the same frame, which the frame id alone may not do.
base::Task<Outcome<MainFrame>> McpService::main_frame(TabId tab) const
{
    CO_TRY(auto tree, co_await cdp(tab, "Page.getFrameTree", nlohmann::ordered_json::object()));
    const std::string* id = string_at(tree, {"frameTree", "frame", "id"});
    const std::string* loader_id = string_at(tree, {"frameTree", "frame", "loaderId"});
    if (id == nullptr || loader_id == nullptr)
        co_return tl::unexpected(Failure::Error("could not read the page's main frame"));
    co_return MainFrame{*id, *loader_id};
}

// ---------------------------------------------------------------------------
// Approvals

base::Task<Outcome<void>> McpService::approve(RequestContext context, std::optional<TabId> tab, ApprovalKind kind,
                                              std::string url, std::string summary) const
{
    co_return co_await approve_with_run_summary(std::move(context), tab, kind, std::move(url), std::move(summary),
                                                std::nullopt);
}

// Decides whether an action may proceed, trying the cheapest answer first: a skip set for the
// session, then the routine's approver, then a question to the user. Success means approved; a
// refusal or a failure to ask both come back as a Failure, so callers must act only on success.
base::Task<Outcome<void>> McpService::approve_with_run_summary(RequestContext context, std::optional<TabId> tab,
                                                               ApprovalKind kind, std::string url, std::string summary,
                                                               std::optional<std::string> run_summary) const
{
    // Every request uses up a number, also one answered without asking.
    std::uint64_t number = inner_->approval_counter.fetch_add(1);

    // Built before summary is moved into the request below; later the text would no longer be
    // there to quote.
    Failure declined =
        Failure::Denied(kind == ApprovalKind::Login
                            ? std::string("The user declined the sign-in. Do not retry it unless the user asks.")
                            : "The user declined this action (" + summary + "). Do not retry it unless the user asks.");

    // A submission that may carry credentials the sign-in tool filled always
    // goes to the user; an unreadable main frame counts as such a submission.
    bool carries_credentials = false;
    // Only form submissions in a known tab are checked. The loader ids recorded at sign-in are
    // compared with the current one: if "A" was recorded and the tab still shows "A", the user is
    // asked, while after a move to document "B" the shortcuts below apply again.
    if (kind == ApprovalKind::SubmitForm && tab) {
        TabFills fills = recorded_fills(*tab);
        if (!fills.sign_in_documents.empty()) {
            auto frame = co_await main_frame(*tab);
            carries_credentials = !frame || std::ranges::find(fills.sign_in_documents, frame->loader_id) !=
                                                fills.sign_in_documents.end();
        }
    }

    // Skipping needs a live session, which includes a verified secret, so a client that merely
    // names a session does not gain its settings.
    if (!carries_credentials && skip_confirmation_ && session_ && session_is_live() &&
        skip_confirmation_->skips(*session_, kind))
        co_return Outcome<void>{};

    // The id joins process id and counter, for example "mcp-4242-0" for the first request of
    // process 4242. withdraw_approval later uses the same id to find the question.
    types::ApprovalRequest request{
        .id = "mcp-" + std::to_string(::getpid()) + "-" + std::to_string(number),
        .kind = kind,
        .tab = tab,
        .origin = origin_of(url),
        .summary = std::move(summary),
        .requested_by = "mcp:" + label(client_name(context)),
    };

    // Sign-ins and submissions that may carry credentials pass over the routine approver and go to
    // the driver's question.
    if (!carries_credentials && kind != ApprovalKind::Login && is_routine_session() && secret_verified_) {
        // Checked again here because the run may have ended since the client was admitted.
        if (!session_is_live())
            co_return tl::unexpected(Failure::Denied("this routine run has ended, so tavelin will not act for it"));
        std::shared_ptr<RoutineApprover> approver = routine_approvals_ ? routine_approvals_->get()
                                                                       : std::shared_ptr<RoutineApprover>();
        if (approver) {
            // The approver gets a copy, so its summary can be replaced by run_summary while the
            // original request keeps its own for the question further down.
            types::ApprovalRequest routine_request = request;
            if (run_summary)
                routine_request.summary = *run_summary;
            auto ask = [approver, session = *session_, routine_request = std::move(routine_request)] {
                return approver->request_approval(session, routine_request);
            };
            CO_TRY(auto answer, co_await blocking(std::move(ask), "tavelin could not ask the user"));
            // The answer has three states: true approves, false declines, and an empty one falls
            // through to the driver's question.
            if (answer.has_value()) {
                if (*answer)
                    co_return Outcome<void>{};
                co_return tl::unexpected(std::move(declined));
            }
            // The approver does not know this run: the user interface decides.
        }
    }

    // Shared ownership keeps the question alive for the pool thread still inside ask and for a
    // later withdraw, even after this coroutine has gone.
    auto question = std::make_shared<Question>(driver_handle(), std::move(request));
    auto ask = [question] { return question->ask(); };
    auto approved = co_await blocking(std::move(ask));
    // Failure here means that no answer was received, which differs from an answer of no. The
    // withdrawal is sent as detached blocking work because it takes the question's lock and calls
    // the driver, and a cancelled coroutine cannot await it.
    if (!approved) {
        // The call was cancelled (its client left) or the runtime stops: the
        // user is asked no longer, and the answer acts on nothing.
        if (base::Runtime* runtime = base::Runtime::current())
            runtime->spawn_blocking_detached([question] { question->withdraw(); });
        co_return tl::unexpected(std::move(approved.error()));
    }
    if (!*approved)
        co_return tl::unexpected(std::move(declined));
    co_return Outcome<void>{};
}

// ---------------------------------------------------------------------------
// Gates

Outcome<void> McpService::check_policy(std::string_view url) const
{
    const Policy& rules = policy();
    // An empty allowlist means no restriction, so every address passes; with at least one entry,
    // an address must match one of them.
    if (rules.allowlist.empty() || matches_any(rules.allowlist, url))
        return {};
    return tl::unexpected(Failure::Denied(
        origin_of(url) + " is not in tavelin's allowlist for agents; the user can add it in tavelin's settings"));
}

Outcome<void> McpService::check_routine_site(std::string_view url) const
{
    RoutineLimit limit = routine_limit();
    switch (limit.state) {
    case RoutineLimit::State::unlimited:
        return {};
    case RoutineLimit::State::not_running:
        return tl::unexpected(Failure::Denied("this routine run is not running, so tavelin will not act for it"));
    case RoutineLimit::State::limited:
        break;
    }
    // A new tab starts from about:blank, so that address passes even though it is on no site list.
    // Surrounding white space is ignored in this comparison only.
    if (base::trim_white_space(url) == "about:blank" || matches_any(limit.sites, url))
        return {};
    return tl::unexpected(Failure::Denied(origin_of(url) + " is not one of this routine's sites (" +
                                          join(limit.sites, ", ") +
                                          "). Stay on those sites; the user can add more in the routine's "
                                          "settings."));
}

// For addresses about to be opened: it adds the scheme check to check_allowed. Tabs that are
// already open go through check_allowed alone, in allowed_tab.
Outcome<void> McpService::check_target(std::string_view url) const
{
    if (!is_openable(url))
        return tl::unexpected(Failure::Denied("tavelin agents can only open http and https pages or about:blank"));
    return check_allowed(url);
}

// The user's allowlist is checked first, so an address that fails both gates is reported as
// missing from the allowlist. A routine's sites can narrow the allowlist but not widen it.
Outcome<void> McpService::check_allowed(std::string_view url) const
{
    auto allowed = check_policy(url);
    if (!allowed)
        return allowed;
    return check_routine_site(url);
}

// Keeps a missing entry apart from an empty list. No entry means the run is not running and
// everything is refused; an empty list gives the same default limit as a session that is no
// routine. The cell is read on every call, so changes take effect during a run.
RoutineLimit McpService::routine_limit() const
{
    if (!is_routine_session() || !routine_sites_)
        return {};
    auto sites = routine_sites_->get(*session_);
    if (!sites)
        return RoutineLimit{RoutineLimit::State::not_running, {}};
    if (sites->empty())
        return {};
    return RoutineLimit{RoutineLimit::State::limited, std::move(*sites)};
}

// Asks the secrets cell on each call, so a session that was verified at admission stops being live
// as soon as the cell no longer contains it.
bool McpService::session_is_live() const
{
    return secret_verified_ && session_ && session_secrets_ && session_secrets_->contains(*session_);
}

// ---------------------------------------------------------------------------
// Tabs

base::Task<Outcome<std::vector<TabInfo>>> McpService::tabs() const
{
    auto driver = driver_handle();
    auto list = [driver] { return driver->list_tabs(); };
    co_return co_await blocking(std::move(list));
}

// Without a session every tab is visible. With one, an owned tab is visible to its owner alone,
// and a tab without an owner follows the policy's share_user_tabs setting.
bool McpService::is_visible(const TabInfo& tab) const
{
    if (!session_)
        return true;
    if (tab.owner)
        return *tab.owner == *session_;
    return policy().share_user_tabs;
}

base::Task<Outcome<TabInfo>> McpService::visible_tab(TabId tab) const
{
    CO_TRY(auto all, co_await tabs());
    for (TabInfo& info : all)
        if (info.id == tab && is_visible(info))
            co_return std::move(info);
    // A hidden tab reads exactly like a missing one.
    co_return tl::unexpected(Failure::from(types::DriverError::tab_not_found(tab)));
}

// Adds the site gates to visible_tab, using the address the tab has now. The tab may have moved
// elsewhere since it was opened, so an earlier check does not count.
base::Task<Outcome<TabInfo>> McpService::allowed_tab(TabId tab) const
{
    auto info = co_await visible_tab(tab);
    if (!info)
        co_return info;
    CO_TRY(check_allowed(info->url));
    co_return info;
}

// Shows the session as active on the tab and returns the guard that undoes it. The mark is only a
// display aid, so every failure here gives nullopt and the tool runs unmarked; a hidden tab is not
// marked either.
base::Task<std::optional<Activity>> McpService::mark_active(TabId tab) const
{
    if (!session_)
        co_return std::nullopt;
    auto all = co_await tabs();
    if (!all)
        co_return std::nullopt;
    auto found = std::ranges::find_if(*all, [&](const TabInfo& info) { return info.id == tab && is_visible(info); });
    if (found == all->end())
        co_return std::nullopt;
    auto driver = driver_handle();
    auto mark = [driver, tab, session = *session_] { driver->set_agent_activity(tab, session); };
    auto marked = co_await blocking(std::move(mark));
    if (!marked)
        co_return std::nullopt;
    co_return Activity(driver, tab);
}

Activity::Activity(std::shared_ptr<types::BrowserDriver> driver, TabId tab)
    : driver_(std::move(driver)), tab_(tab), armed_(true)
{
}

// The source is disarmed, so exactly one of the two objects sends the reset.
Activity::Activity(Activity&& other) noexcept
    : driver_(std::move(other.driver_)), tab_(other.tab_), armed_(std::exchange(other.armed_, false))
{
}

Activity& Activity::operator=(Activity&& other) noexcept
{
    if (this != &other) {
        // The tab held so far is reset before its fields are overwritten; afterwards nothing would
        // remember that it was marked.
        release_detached();
        driver_ = std::move(other.driver_);
        tab_ = other.tab_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

Activity::~Activity()
{
    release_detached();
}

// The reset for places that cannot await, such as the destructor. The closure copies driver and
// tab because it may run after this object is gone. Without a current runtime nothing is sent.
void Activity::release_detached()
{
    if (!armed_)
        return;
    armed_ = false;
    if (base::Runtime* runtime = base::Runtime::current())
        runtime->spawn_blocking_detached(
            [driver = driver_, tab = tab_] { driver->set_agent_activity(tab, std::nullopt); });
}

base::Task<void> Activity::clear()
{
    if (!armed_)
        co_return;
    // Disarmed before the await, so the destructor does not send a second reset even if the await
    // throws.
    armed_ = false;
    // A failed reset is not the tool's failure.
    auto reset = [driver = driver_, tab = tab_] { driver->set_agent_activity(tab, std::nullopt); };
    (void)co_await McpService::blocking(std::move(reset));
}

// ---------------------------------------------------------------------------
// Per-tab records

TabFills McpService::recorded_fills(TabId tab) const
{
    std::lock_guard guard(inner_->fills_lock);
    auto found = inner_->fills.find(tab);
    // Returns a copy, so the caller can await with the result in hand while the lock is already
    // released. An unknown tab reads as having no fills.
    return found == inner_->fills.end() ? TabFills{} : found->second;
}

void McpService::remember_filled(TabId tab, std::int64_t backend_node_id) const
{
    std::lock_guard guard(inner_->fills_lock);
    // Indexing creates the tab's record on first use. The search keeps each node id once, however
    // often the same field is filled.
    auto& filled = inner_->fills[tab].filled;
    if (std::ranges::find(filled, backend_node_id) == filled.end())
        filled.push_back(backend_node_id);
}

void McpService::remember_sign_in_document(TabId tab, std::string loader_id) const
{
    std::lock_guard guard(inner_->fills_lock);
    auto& documents = inner_->fills[tab].sign_in_documents;
    if (std::ranges::find(documents, loader_id) == documents.end())
        documents.push_back(std::move(loader_id));
}

void McpService::set_element_refs(TabId tab, std::map<std::string, ElementRef> refs) const
{
    std::lock_guard guard(inner_->element_refs_lock);
    // Replaces the tab's whole map, so a ref from an earlier set stops resolving unless the new
    // set has it too.
    inner_->element_refs[tab] = std::move(refs);
}

// An unknown tab and an unknown ref both give nullopt. The entry is copied out because another
// call may replace the map once the lock is released.
std::optional<ElementRef> McpService::element_ref(TabId tab, std::string_view ref) const
{
    std::lock_guard guard(inner_->element_refs_lock);
    auto refs = inner_->element_refs.find(tab);
    if (refs == inner_->element_refs.end())
        return std::nullopt;
    auto found = refs->second.find(std::string(ref));
    if (found == refs->second.end())
        return std::nullopt;
    return found->second;
}

// Drops both records of a tab. The inner block releases the first lock before the second is taken,
// so the two are never held together and no lock order has to be kept.
void McpService::forget_tab(TabId tab) const
{
    {
        std::lock_guard guard(inner_->element_refs_lock);
        inner_->element_refs.erase(tab);
    }
    std::lock_guard guard(inner_->fills_lock);
    inner_->fills.erase(tab);
}

// ---------------------------------------------------------------------------
// Text functions

std::vector<std::pair<std::string, std::string>> DetailCell::fields() const
{
    std::lock_guard guard(lock_);
    return fields_;
}

// Sets a field under the cell's lock. A key that is already there gets the new value in its old
// position, so each key appears once and fields keep the order in which they were first set.
void set_detail(DetailCell& cell, std::string_view key, std::string_view value)
{
    std::lock_guard guard(cell.lock_);
    auto found = std::ranges::find_if(cell.fields_, [&](const auto& field) { return field.first == key; });
    if (found != cell.fields_.end())
        found->second = value;
    else
        cell.fields_.emplace_back(key, value);
}

std::string client_name(const RequestContext& context)
{
    if (!context.client || context.client->name.empty())
        return "unknown";
    return context.client->name;
}

// Makes text supplied by a client fit for one line of an approval question. Invisible characters
// are dropped, line breaks and control characters become spaces, the ends are trimmed and the
// length is limited. "a\nb" becomes "a b".
std::string label(std::string_view text)
{
    constexpr std::size_t max_chars = 120;
    // Zero-width characters and direction controls: they show nothing themselves but can hide
    // differences between names or reorder the text around them.
    auto invisible = [](char32_t c) {
        return (c >= 0x200B && c <= 0x200F) || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    };
    auto breaks_line = [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; };

    std::u32string kept;
    for (char32_t c : base::decode_utf8(text)) {
        if (invisible(c))
            continue;
        kept.push_back(breaks_line(c) ? U' ' : c);
    }
    // Trimming comes after the filter, so spaces made from line breaks, or left bare by a dropped
    // invisible character, are removed at the ends as well.
    std::size_t begin = 0;
    std::size_t end = kept.size();
    while (begin < end && base::is_white_space(kept[begin]))
        ++begin;
    while (end > begin && base::is_white_space(kept[end - 1]))
        --end;
    std::u32string_view trimmed(kept.data() + begin, end - begin);

    std::string out;
    // The limit counts code points, not bytes, and includes the ellipsis. 120 characters stay
    // whole; 121 are cut to 119 plus the ellipsis, which makes 120 again.
    bool shortened = trimmed.size() > max_chars;
    if (shortened)
        trimmed = trimmed.substr(0, max_chars - 1);
    for (char32_t c : trimmed)
        base::append_utf8(out, c);
    if (shortened)
        base::append_utf8(out, U'\u2026');
    return out;
}

std::string url_host(std::string_view url)
{
    std::string origin = origin_of(url);
    auto separator = origin.find("://");
    return separator == std::string::npos ? origin : origin.substr(separator + 3);
}

// Joins words for a sentence: none gives an empty string, one stands alone, two give "a and b",
// three give "a, b and c". The early returns also keep front, back and the size minus one valid.
std::string join_words(std::span<const std::string> words)
{
    if (words.empty())
        return {};
    if (words.size() == 1)
        return words.front();
    return join(words.first(words.size() - 1), ", ") + " and " + words.back();
}

}  // namespace tavelin::mcp
