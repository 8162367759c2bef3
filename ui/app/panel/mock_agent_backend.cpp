/*
 * Plays a canned agent turn as a coroutine on the main thread: send() starts runTurn, which awaits
 * its helper steps in order, drives the browser through a weakly held driver and pushes events to
 * one stream. A new ScriptState per turn carries the waits and the cancellation, and a set turn_
 * is what marks a turn as running. A failing step makes CO_TRY leave the script early; the outcome
 * arrives in endTurn, which clears the state of the turn and reports its end. startSession has to
 * come before send, since the session id owns the tabs and names the output folder.
 */
#include "ui/app/panel/mock_agent_backend.h"

#include <QBuffer>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QUuid>

#include "ui/app/common/graphemes.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/panel/mock_step.h"

namespace tavelin::panel {

namespace {

// An empty driver message is replaced, so that the error leaving the script has some text.
base::Error driverFailure(const tabs::DriverError& error)
{
    return base::Error{base::ErrorCode::unavailable,
                       error.message.empty() ? std::string("the browser refused") : error.message};
}

// "https://host" of a page address.
QString originOf(const QString& address)
{
    return QUrl(address).adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

// "host" or "host:port" of a page address, as the texts name it.
QString hostOf(const QString& address)
{
    return QUrl(address).adjusted(QUrl::RemoveUserInfo).authority();
}

// The order matters: markPlan addresses these entries by position, counted from 1, so "Sign in" is
// 5. The first text follows the configured page; the others are fixed.
std::vector<PlanEntry> freshPlan(const QString& host1)
{
    const QString contents[] = {
        "Open " + host1,
        QStringLiteral("Open the Wikipedia article"),
        QStringLiteral("Read both pages"),
        QStringLiteral("Open the article history"),
        QStringLiteral("Sign in"),
        QStringLiteral("Write a summary"),
    };
    std::vector<PlanEntry> plan;
    for (const QString& content : contents)
        plan.push_back(PlanEntry{content, PlanEntry::Status::pending});
    return plan;
}

QString describeContext(const TabContext& context)
{
    const QString tab = context.tabID ? QString::number(*context.tabID) : QStringLiteral("none");
    // Counts graphemes, so an emoji joined from several code points is one character. A missing
    // excerpt counts as 0.
    const qsizetype characters = context.pageExcerpt ? common::graphemeCount(*context.pageExcerpt) : 0;
    return QStringLiteral("\u201C") + context.title + QStringLiteral("\u201D (") + context.url + "), tab " + tab +
           ", " + QString::number(characters) + " characters of text";
}

}  // namespace

// The hosts, the step and the sleeper are read from options_, not from the moved-from parameter.
// This relies on options_ being declared before them in the class, since members are initialised
// in declaration order.
MockAgentBackend::MockAgentBackend(std::weak_ptr<tabs::BrowserDriving> driver, MockAgentOptions options)
    : events_(AgentEventStream::create()),
      driver_(std::move(driver)),
      options_(std::move(options)),
      host1_(hostOf(options_.pages.first)),
      host2_(hostOf(options_.pages.second)),
      step_(options_.step.value_or(mockStepFromEnvironment())),
      sleeper_(options_.sleeper ? options_.sleeper : timerSleeper())
{
}

MockAgentBackend::~MockAgentBackend()
{
    // The script's frame refers to this object: end it while it still exists.
    if (auto turn = turn_)
        turn->cancel();
}

// Model and effort are ignored. The completion runs before this call returns, when session_ is
// already set.
void MockAgentBackend::startSession(AgentKind kind, std::optional<QString>, std::optional<QString>,
                                    StartCompletion completion)
{
    common::checkMainThread("MockAgentBackend::startSession");
    kind_ = kind;
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    // A UUID has eight hex digits before its first dash, so "1b9d6bcd-bbfd-..." gives
    // "mock-1b9d6bcd".
    session_ = "mock-" + uuid.left(8);
    completion(*session_);
}

void MockAgentBackend::setSkipConfirmation(bool on)
{
    common::checkMainThread("MockAgentBackend::setSkipConfirmation");
    // Read when an approval comes up, so a change during a turn still counts for that turn's later
    // requests.
    skipConfirmation_ = on;
}

void MockAgentBackend::send(const QString& text, const std::optional<TabContext>& tabContext)
{
    common::checkMainThread("MockAgentBackend::send");
    // turn_, activeTab_ and plan_ hold the state of a single turn, so a second script must not
    // start beside the first. The check also guarantees the session id that is dereferenced below.
    if (!session_ || turn_)
        return;
    std::optional<QString> description;
    if (tabContext)
        description = describeContext(*tabContext);
    // The description holds no page text, only its length.
    options_.log.info(("prompt context: " + description.value_or(QStringLiteral("none"))).toStdString());
    auto turn = makeScriptState();
    // Set before start(): if the script came to its end inside that call, endTurn would reset
    // turn_, and an assignment made afterwards would leave a finished turn blocking further
    // prompts.
    turn_ = turn;
    // runTurn takes its strings by value, because the script goes on after this function has
    // returned and its reference parameters are gone.
    runTurn(turn, text, description, *session_).start([this](base::Result<void> outcome) {
        endTurn(outcome.has_value());
    });
}

void MockAgentBackend::cancel()
{
    common::checkMainThread("MockAgentBackend::cancel");
    // The local copy keeps the state alive through cancel(), even if the script ends in there and
    // endTurn drops turn_. The session id is left alone, so a later prompt can start a new turn.
    if (auto turn = turn_)
        turn->cancel();
}

void MockAgentBackend::endSession()
{
    common::checkMainThread("MockAgentBackend::endSession");
    // The stream ends first, so the cancelled turn's end is not delivered.
    events_->push(event::SessionEnded{});
    events_->finish();
    cancel();
}

// Receives the outcome of finished, cancelled and failed scripts alike. There is no separate stop
// reason for errors: a refused tab or an unwritable summary is reported as cancelled too.
void MockAgentBackend::endTurn(bool completed)
{
    // activeTab_ is the tab marked last. A turn cut short in the middle of a step would otherwise
    // leave its mark in the browser.
    if (activeTab_)
        setActivity(*activeTab_, std::nullopt);
    activeTab_.reset();
    // Reset before the event goes out, so a listener that answers the turn's end with a new prompt
    // is not turned away by send().
    turn_.reset();
    emitEvent(event::TurnEnded{completed ? StopReason::endTurn : StopReason::cancelled});
}

void MockAgentBackend::emitEvent(AgentEvent event)
{
    events_->push(std::move(event));
}

// No session means that the mark is cleared. The driver is locked anew for each call, so once it
// is gone this does nothing and the script carries on.
void MockAgentBackend::setActivity(tabs::TabID tab, const std::optional<QString>& session)
{
    if (auto driver = driver_.lock()) {
        std::optional<std::string> owner;
        if (session)
            owner = session->toStdString();
        driver->setAgentActivity(tab, owner);
    }
}

// Rewrites the status of the whole plan from one position and reports it. With six entries,
// markPlan(3) gives completed, completed, inProgress and three times pending.
void MockAgentBackend::markPlan(int inProgress)
{
    for (int i = 0; i < int(plan_.size()); ++i) {
        const int position = i + 1;
        plan_[i].status = position < inProgress    ? PlanEntry::Status::completed
                          : position == inProgress ? PlanEntry::Status::inProgress
                                                   : PlanEntry::Status::pending;
    }
    emitEvent(event::PlanUpdated{plan_});
}

// Waits a multiple of the unit pause: 2 steps of 1000 ms are a single wait of 2000 ms. A cancelled
// turn makes the result an error, which callers pass on with CO_TRY.
Script<void> MockAgentBackend::pause(const std::shared_ptr<ScriptState>& turn, int steps)
{
    auto waiting = turn->pause(*sleeper_, steps * step_);
    auto waited = co_await waiting;
    co_return waited;
}

// Sends one chunk per word and puts the space before the word, so the joined chunks give back the
// text unchanged.
Script<void> MockAgentBackend::stream(const std::shared_ptr<ScriptState>& turn, const QString& text)
{
    const QStringList words = text.split(QLatin1Char(' '));
    for (qsizetype i = 0; i < words.size(); ++i) {
        // A text with a leading space splits into an empty first word. " Signed in." becomes "",
        // "Signed", "in."; skipping the first spares an empty chunk and its pause, and the space
        // still arrives with " Signed".
        if (i == 0 && words[i].isEmpty())
            continue;
        emitEvent(event::MessageChunk{i == 0 ? words[i] : " " + words[i]});
        auto waiting = turn->pause(*sleeper_, wordPause);
        CO_TRY(co_await waiting);
    }
    co_return base::Result<void>{};
}

// Plays a whole tool call around a real tab: start, open, mark, one step of waiting, finish. The
// new tab's id is the result, for the later steps to work in.
Script<tabs::TabID> MockAgentBackend::openPage(const std::shared_ptr<ScriptState>& turn, const QString& address,
                                               const QString& host, const QString& toolID, const QString& session)
{
    emitEvent(event::ToolCallStarted{toolID, toolPrefix + "tab_open"});
    // This error stands when the driver no longer exists; otherwise openTab's result replaces it.
    tabs::DriverResult<tabs::TabID> opened = tl::unexpected(tabs::DriverError::other("the window is gone"));
    if (auto driver = driver_.lock()) {
        tabs::OpenTabOptions options;
        // The tab opens behind the user's current one and belongs to the session, so the
        // demonstration does not take the focus.
        options.focus = false;
        options.owner = session.toStdString();
        options.background = true;
        opened = driver->openTab(address.toStdString(), options);
    }
    // Leaves before activeTab_ changes, so endTurn clears the mark of an earlier page, if there
    // was one.
    if (!opened)
        co_return tl::unexpected(driverFailure(opened.error()));
    const tabs::TabID tab = *opened;
    // Recorded before the first wait, so a cancel during the pause finds the tab to unmark.
    activeTab_ = tab;
    setActivity(tab, session);
    emitEvent(event::TabActive{QString::number(tab)});
    CO_TRY(co_await pause(turn, 1));
    emitEvent(event::ToolCallFinished{toolID, "Opened " + host, false});
    co_return tab;
}

// Plays the first half of a tool call in an open tab. The caller sends the ToolCallFinished, since
// the outcome differs: t5 ends as failed, t6 as done.
Script<void> MockAgentBackend::workIn(const std::shared_ptr<ScriptState>& turn, const QString& toolID,
                                      const QString& title, tabs::TabID tab, const QString& session)
{
    emitEvent(event::ToolCallStarted{toolID, title});
    activeTab_ = tab;
    setActivity(tab, session);
    emitEvent(event::TabActive{QString::number(tab)});
    auto paused = co_await pause(turn, 2);
    co_return paused;
}

Script<bool> MockAgentBackend::askApproval(const std::shared_ptr<ScriptState>& turn, const ApprovalRequest& request)
{
    // Purchases and logins are asked for even when confirmation is skipped. signIn, the one
    // caller, asks for a login, so the setting does not change the present script.
    if (skipConfirmation_ && request.kind != ApprovalKind::purchase && request.kind != ApprovalKind::login)
        co_return true;
    // The script state calls this with the function that takes the answer. The request is captured
    // by value, so the closure does not depend on the caller's object.
    std::function<void(std::function<void(bool)>)> ask = [this, request](std::function<void(bool)> answer) {
        emitEvent(event::ApprovalRequested{request, ApprovalReply(std::move(answer))});
    };
    auto waiting = turn->answer(std::move(ask));
    // A cancel during the wait arrives as an error, not as a "no", so a cancelled turn does not go
    // on to the declined text.
    auto answered = co_await waiting;
    co_return answered;
}

// Asks for the login and plays the sign-in if it is granted. Both answers count as success, so the
// script goes on to the summary either way; an error comes from a cancelled wait.
Script<void> MockAgentBackend::signIn(const std::shared_ptr<ScriptState>& turn, tabs::TabID tab, const QString& session)
{
    const QString host = host2_;
    const QString needed = QStringLiteral(" Both pages are read. Wikipedia needs a sign-in for the next step.");
    CO_TRY(co_await stream(turn, needed));
    ApprovalRequest request;
    request.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    request.kind = ApprovalKind::login;
    request.tab = tab;
    // Taken from the full address, as host2_ has lost the scheme.
    request.origin = originOf(options_.pages.second).toStdString();
    request.summary = ("Sign in to " + host + " with 1Password?").toStdString();
    request.requestedBy = ("panel:" + agentKindRawValue(kind_)).toStdString();
    CO_TRY(const bool approved, co_await askApproval(turn, request));
    if (!approved) {
        const QString declined = QStringLiteral(" Okay, I won't sign in.");
        CO_TRY(co_await stream(turn, declined));
        co_return base::Result<void>{};
    }
    const QString toolID = QStringLiteral("t7");
    const QString title = "Signing in to " + host;
    CO_TRY(co_await workIn(turn, toolID, title, tab, session));
    emitEvent(event::ToolCallFinished{toolID, "Signed in to " + host + " (mock, nothing filled)", false});
    const QString done = QStringLiteral(" Signed in.");
    CO_TRY(co_await stream(turn, done));
    co_return base::Result<void>{};
}

// The whole script, from first pause to closing words. Its order is visible to listeners: the plan
// advances between the steps, and the tool ids t1 to t8 are the same in each turn.
Script<void> MockAgentBackend::runTurn(std::shared_ptr<ScriptState> turn, QString prompt,
                                       std::optional<QString> description, QString session)
{
    const QString address1 = options_.pages.first, address2 = options_.pages.second;
    const QString host1 = host1_, host2 = host2_;
    const QString heading1 = QStringLiteral("Example Domain"), heading2 = QStringLiteral("Web browser");
    const QString t1 = QStringLiteral("t1"), t2 = QStringLiteral("t2"), t3 = QStringLiteral("t3"),
                  t4 = QStringLiteral("t4"), t5 = QStringLiteral("t5"), t6 = QStringLiteral("t6");
    const QString click = toolPrefix + "click";
    const QString reading1 = "Reading " + host1;
    const QString reading2 = "Reading " + host2;
    const QString gotPage = description ? "I got the page " + *description + "."
                                        : QStringLiteral("I got no page with this message.");
    const QString onIt = QStringLiteral(" On it. I'll open a couple of pages for \u201C") + prompt +
                         QStringLiteral("\u201D in the background; you can watch them on the right.");
    const QString bothRead = QStringLiteral(" Both pages are read.");
    const QString closing = QStringLiteral(" The summary is under Outputs. That's everything for now.");

    // Replaces the plan of the previous turn without an event; the panel first hears of it from
    // markPlan(1), after the pause.
    plan_ = freshPlan(host1);
    CO_TRY(co_await pause(turn, 2));
    markPlan(1);
    CO_TRY(co_await stream(turn, gotPage));
    CO_TRY(co_await stream(turn, onIt));
    CO_TRY(const tabs::TabID tab1, co_await openPage(turn, address1, host1, t1, session));
    markPlan(2);
    CO_TRY(const tabs::TabID tab2, co_await openPage(turn, address2, host2, t2, session));
    markPlan(3);

    CO_TRY(co_await workIn(turn, t3, reading1, tab1, session));
    // The picture is optional: if it can't be encoded, the step finishes without one.
    if (auto png = fakeScreenshot(host1, heading1))
        emitEvent(event::ToolCallImage{t3, *png});
    emitEvent(event::ToolCallFinished{t3, "Read " + host1, false});
    CO_TRY(co_await workIn(turn, t4, reading2, tab2, session));
    if (auto png = fakeScreenshot(host2, heading2))
        emitEvent(event::ToolCallImage{t4, *png});
    emitEvent(event::ToolCallFinished{t4, "Read " + host2, false});
    markPlan(4);

    CO_TRY(co_await workIn(turn, t5, click, tab2, session));
    // The last argument marks the call as failed. This failure is part of the show and does not
    // end the turn; t6 then succeeds.
    emitEvent(event::ToolCallFinished{t5, QStringLiteral("Click History by text"), true});
    CO_TRY(co_await workIn(turn, t6, click, tab2, session));
    emitEvent(event::ToolCallFinished{t6, QStringLiteral("Clicked View history"), false});
    markPlan(5);

    // Read at this point of every turn, so a demonstration can change it.
    if (qEnvironmentVariableIsSet("TAVELIN_MOCK_AGENT_SIGN_IN") && qgetenv("TAVELIN_MOCK_AGENT_SIGN_IN") == "0") {
        // Reached with the exact value "0"; unset, "1" and "false" lead to the sign-in.
        CO_TRY(co_await stream(turn, bothRead));
    } else {
        CO_TRY(co_await signIn(turn, tab2, session));
    }
    markPlan(6);

    emitEvent(event::ToolCallStarted{QStringLiteral("t8"), QStringLiteral("Writing summary.md")});
    CO_TRY(co_await pause(turn, 1));
    // Written after the pause, so a cancel during it leaves no new file. A failed write leaves the
    // script here, before an output is announced.
    CO_TRY(const QUrl summary, writeSummary(prompt, description, session));
    emitEvent(event::ToolCallFinished{QStringLiteral("t8"), QStringLiteral("Wrote summary.md"), false});
    emitEvent(event::OutputFile{summary});
    // Completes the last entry as well, which markPlan(6) leaves in progress.
    for (PlanEntry& entry : plan_)
        entry.status = PlanEntry::Status::completed;
    emitEvent(event::PlanUpdated{plan_});
    // The browser work is over, so the mark goes before the closing words are streamed. endTurn
    // repeats this for activeTab_, which is still tab2.
    setActivity(tab2, std::nullopt);
    CO_TRY(co_await stream(turn, closing));
    co_return base::Result<void>{};
}

base::Result<QUrl> MockAgentBackend::writeSummary(const QString& prompt, const std::optional<QString>& description,
                                                  const QString& session) const
{
    // One folder per session with a fixed file name, so a later prompt replaces the earlier
    // summary. mkpath also succeeds when the folder exists.
    const QString folder = QDir::tempPath() + "/tavelin-mock/" + session;
    if (!QDir().mkpath(folder))
        return base::make_error(base::ErrorCode::io, "could not create " + folder.toStdString());
    const QString path = folder + "/summary.md";
    const QString content = QStringLiteral("# Summary\n\nMock output for \u201C") + prompt +
                            QStringLiteral("\u201D.\n\nPage: ") + description.value_or(QStringLiteral("none")) +
                            "\n\n- " + host1_ + ": an example domain.\n- Wikipedia: Web browser.\n";
    // QSaveFile writes to a temporary file and renames it in commit(), so a failure keeps the
    // previous summary intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return base::make_error(base::ErrorCode::io, file.errorString().toStdString());
    const QByteArray bytes = content.toUtf8();
    // The order counts: after a short write commit() is not reached, and the unfinished file is
    // discarded.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return base::make_error(base::ErrorCode::io, file.errorString().toStdString());
    return QUrl::fromLocalFile(path);
}

std::optional<QByteArray> MockAgentBackend::fakeScreenshot(const QString& host, const QString& heading)
{
    QImage image(640, 420, QImage::Format_ARGB32_Premultiplied);
    // The image is null when its memory could not be allocated.
    if (image.isNull())
        return std::nullopt;
    {
        // The inner block destroys the painter, and so finishes the drawing, before the image is
        // saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(image.rect(), Qt::white);
        painter.fillRect(QRectF(0, 0, 640, 44), QColor::fromRgbF(0.94f, 0.94f, 0.94f));
        QPainterPath field;
        field.addRoundedRect(QRectF(16, 10, 360, 24), 12, 12);
        painter.fillPath(field, Qt::white);
        QFont font = painter.font();
        font.setPixelSize(13);
        painter.setFont(font);
        painter.setPen(Qt::darkGray);
        painter.drawText(QRectF(30, 14, 340, 18), Qt::AlignLeft | Qt::AlignTop, host);
        font.setPixelSize(34);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRectF(40, 80, 560, 48), Qt::AlignLeft | Qt::AlignTop, heading);
        const QColor bar = QColor::fromRgbF(0.85f, 0.85f, 0.85f);
        // Top edge and width of the grey bars that stand for text. They start 34 pixels apart at x
        // = 40; the widest ends at 580 and the lowest at y = 334, inside the 640 x 420 image.
        const std::pair<int, int> bars[] = {{150, 520}, {184, 480}, {218, 540}, {252, 300}, {286, 500}, {320, 440}};
        for (auto [y, width] : bars)
            painter.fillRect(QRectF(40, y, width, 14), bar);
    }
    QByteArray png;
    QBuffer buffer(&png);
    // The format is named because a buffer has no file suffix to derive it from.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return std::nullopt;
    return png;
}

const RoutineDigest& MockAgentBackend::routines()
{
    // The third routine has no schedule expression, so its text is given ready-made. The 1 at the
    // end is the number of pending approvals.
    static const RoutineDigest digest{
        {
            AgentRoutine{QStringLiteral("mock-1"), QStringLiteral("Morning headlines"),
                         describeSchedule(QStringLiteral("0 8 * * *"))},
            AgentRoutine{QStringLiteral("mock-2"), QStringLiteral("Check the order status"),
                         describeSchedule(QStringLiteral("@every 2h"))},
            AgentRoutine{QStringLiteral("mock-3"), QStringLiteral("Weekly expense report"),
                         QStringLiteral("On demand \u00B7 Paused")},
        },
        1,
    };
    return digest;
}

}  // namespace tavelin::panel
