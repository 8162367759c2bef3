// tavelin-apphost: the desktop application as tavelin assembles it (the
// primary window over Qt WebEngine, its tab manager, the core over that
// manager), with the command line and output of tavelin-corehost, for tests
// and for a terminal chat with an agent that acts in the visible window.
//
//   tavelin-apphost --data-dir DIR [--agent KIND] [--model ID] [--effort ID]
//                   [--approve yes|no] [URL...]
//   tavelin-apphost --data-dir DIR --chat [--agent KIND] [--approve yes|no] [URL...]
//   tavelin-apphost --data-dir DIR --routines [URL...]
//   (each also takes --sync-port P: the phone server's port when the iPhone pane starts it,
//   and --update-feed URL / --update-key KEY in place of the build's update entries)
//
// DIR is the core's data directory and the engine's profile folder. Each
// address (http://, https:// or data:) opens as the user's tab; none opens no
// start tab. Standard output carries "ready {socket path}" once the core
// serves, then JSON lines; logs go to standard error. --approve answers the
// approval sheets (Approve once it is enabled, or Deny); without it a sheet
// waits for the user. Every sheet prints {"event":"sheet_shown"} with its
// message as it shows and {"event":"sheet_ended"} with its result code too
// as it ends. --routines reads each line as a call on the
// application's routine service, as tavelin-corehost --routines does. SIGTERM or SIGINT quits as the application does:
// the sheets end, the views close, the core goes and its socket with it.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "tests/support/apphost_chat.h"
#include "tests/support/apphost_driving.h"
#include "tests/support/apphost_panel_chat.h"
#include "tests/support/apphost_routines.h"
#include "tests/support/core_events_printer.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/app/updates/feed_updater.h"
#include "ui/engine/engine.h"

namespace {

using namespace tavelin;

struct Options {
    std::string dataDirectory;
    test::ChatOptions chat;
    bool panelChat = false;
    bool routines = false;
    std::optional<bool> approve;
    std::uint16_t syncPort = 8787;
    QVariantMap updates = shell::buildUpdateEntries();
    QStringList urls;
};

constexpr char usage[] =
    "usage: tavelin-apphost --data-dir DIR [--agent claude|codex|copilot|grok] [--model ID] [--effort ID]\n"
    "                       [--approve yes|no] [URL...]\n"
    "       tavelin-apphost --data-dir DIR --chat [--agent claude|codex|copilot|grok] [--approve yes|no] [URL...]\n"
    "       tavelin-apphost --data-dir DIR --routines [URL...]\n"
    "       (each form also takes --sync-port P, the phone server's port; 0 picks a free one,\n"
    "       and --update-feed URL and --update-key KEY for the updater)\n";

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    const QStringList addresses = [&] {
        QStringList all;
        for (int i = 0; i < argc; ++i)
            all << QString::fromLocal8Bit(argv[i]);
        return shell::launchURLs(all);
    }();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--data-dir" && hasValue) {
            options.dataDirectory = argv[++i];
        } else if (argument == "--chat") {
            options.panelChat = true;
        } else if (argument == "--routines") {
            options.routines = true;
        } else if (argument == "--sync-port" && hasValue) {
            char* end = nullptr;
            const unsigned long port = std::strtoul(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || port > 65535)
                return std::nullopt;
            options.syncPort = static_cast<std::uint16_t>(port);
        } else if ((argument == "--update-feed" || argument == "--update-key") && hasValue) {
            options.updates[QString::fromLatin1(argument == "--update-feed" ? updates::updateFeedEntry
                                                                            : updates::updateKeyEntry)] =
                QString::fromLocal8Bit(argv[++i]);
        } else if (argument == "--agent" && hasValue) {
            options.chat.agent = test::agent_kind_named(argv[++i]);
            if (!options.chat.agent)
                return std::nullopt;
        } else if (argument == "--model" && hasValue) {
            options.chat.model = argv[++i];
        } else if (argument == "--effort" && hasValue) {
            options.chat.effort = argv[++i];
        } else if (argument == "--approve" && hasValue &&
                   (std::string_view(argv[i + 1]) == "yes" || std::string_view(argv[i + 1]) == "no")) {
            options.approve = std::string_view(argv[++i]) == "yes";
            options.chat.answer = *options.approve ? test::HostAnswer::yes : test::HostAnswer::no;
        } else if (!addresses.contains(QString::fromLocal8Bit(argv[i]))) {
            return std::nullopt;
        }
    }
    // The panel's chat starts its agent with the default model and its own effort.
    if (options.dataDirectory.empty() || (options.panelChat && (options.chat.model || options.chat.effort)) ||
        (options.routines && (options.panelChat || options.chat.agent)))
        return std::nullopt;
    options.urls = addresses;
    return options;
}

// As tavelin-corehost prints the core's requests, from the window's record.
nlohmann::ordered_json approvalLine(const tabs::ApprovalRequest& request)
{
    return {
        {"event", "approval"},
        {"id", request.id},
        {"kind", tabs::approvalKindText(request.kind)},
        {"tab", request.tab ? nlohmann::ordered_json(*request.tab) : nlohmann::ordered_json(nullptr)},
        {"origin", request.origin},
        {"summary", request.summary},
        {"requested_by", request.requestedBy},
    };
}

// The panel's kind of a host's --agent choice; Claude Code without one.
panel::AgentKind panelKind(const std::optional<bindings::FfiAgentKind>& kind)
{
    switch (kind.value_or(bindings::FfiAgentKind::Claude)) {
    case bindings::FfiAgentKind::Claude:
        return panel::AgentKind::claude;
    case bindings::FfiAgentKind::Codex:
        return panel::AgentKind::codex;
    case bindings::FfiAgentKind::Copilot:
        return panel::AgentKind::copilot;
    case bindings::FfiAgentKind::Grok:
        return panel::AgentKind::grok;
    }
    return panel::AgentKind::claude;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that went away must not end the host in the middle of a quit.
    ::signal(SIGPIPE, SIG_IGN);
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }

    test::LinePrinter out;
    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{base::make_stderr_sink()});
    const QString dataDirectory = QString::fromLocal8Bit(options->dataDirectory.c_str());
    auto engine = engine::VXEngine::start(argc, argv, logger, dataDirectory);
    if (!engine) {
        out.line(test::failed_line("the web engine did not start: " + engine.error().description));
        return 1;
    }
    engine::VXApplication& application = (*engine)->application();
    std::optional<test::SheetAnswerer> answerer;
    if (options->approve)
        answerer.emplace(*options->approve, [&out](const QString& message) {
            out.line({{"event", "permission"}, {"message", message.toStdString()}});
        });
    test::SheetWatcher sheets(
        [&out](const QString& message) {
            out.line({{"event", "sheet_shown"}, {"message", message.toStdString()}});
        },
        [&out](const QString& message, int result) {
            out.line({{"event", "sheet_ended"}, {"message", message.toStdString()}, {"result", result}});
        });
    test::AppHostChat chat(out, options->chat);
    const bool mockAgent = shell::isMockAgentMode(std::getenv("TAVELIN_MOCK_AGENT"));
    test::PanelChatHost panelChat(out, panelKind(options->chat.agent));
    test::AppHostRoutines routines(out);

    std::atomic<int> status = 0;
    // From any thread: the quit request runs on the main thread.
    auto quit = [&application, &status](int exitStatus) {
        status = exitStatus;
        QMetaObject::invokeMethod(
            &application, [&application] { application.terminate(); }, Qt::QueuedConnection);
    };
    shell::runApplication(
        **engine, logger,
        shell::LaunchOptions{
            .core = core_link::CoreLocations::of(dataDirectory, QCoreApplication::applicationDirPath()),
            .urls = options->urls,
            .startTab = false,
            .mockAgent = mockAgent,
            .coreDriver =
                [&out](std::shared_ptr<tabs::TabManager> manager) {
                    return std::make_shared<test::ShowingApprovals>(
                        std::move(manager),
                        [&out](const tabs::ApprovalRequest& request) { out.line(approvalLine(request)); });
                },
            .syncPort = options->syncPort,
            .updates = options->updates,
            .updateFramework = updates::FeedUpdater::factory(QStringLiteral(TAVELIN_VERSION)),
            .didLaunch =
                [&](shell::AppDelegate& app) {
                    if (app.core() && *app.core()) {
                        // The first line is plain text, as tavelin-testhost's.
                        std::printf("ready %s\n", (**app.core())->socketPath().c_str());
                        std::fflush(stdout);
                    }
                    if (options->panelChat) {
                        panelChat.start(app.windowController()->tabManager(), quit);
                        return;
                    }
                    if (options->routines) {
                        if (!app.routines()) {
                            out.line(test::failed_line("the routine service did not start"));
                            quit(1);
                            return;
                        }
                        routines.start(app.routines(), quit);
                        return;
                    }
                    if (!app.core()) {
                        // Mock mode starts no core, so there is no agent for the terminal chat.
                        out.line(test::failed_line("TAVELIN_MOCK_AGENT=1 starts no core: only --chat runs its "
                                                   "demonstration"));
                        quit(1);
                        return;
                    }
                    const core_link::CoreStart& core = *app.core();
                    if (!core) {
                        out.line(test::failed_line(core.error().message));
                        quit(1);
                        return;
                    }
                    chat.start(*core, quit);
                },
            .loopDidEnd =
                [&](shell::AppDelegate&) {
                    chat.stop();
                    panelChat.stop();
                    routines.stop();
                },
        });
    answerer.reset();
    (*engine)->shutdown();
    return status;
}
