#pragma once
// Test support for the engine: every test that needs an engine runs in a
// child process of its own (one engine per process), a copy of the test
// binary that runs just that test with the offscreen platform, the sandbox
// off and fresh XDG folders. Within the child, helpers wait on the event loop
// with deadlines and record what a view tells its delegate.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/support/fixture_server.h"
#include "ui/engine/engine.h"

namespace tavelin::engine::test {

// Put into DevTools parameters and page output by tests; it must never reach
// a log line or a child's stderr.
inline constexpr char secretMarker[] = "tavelin-secret-marker-5f21";

struct ChildOutcome {
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The environment a child engine runs in, with the XDG folders under `home`
// and the rest of the test's surroundings.
QStringList engineEnvironment(const QString& home);

// Runs `program` with `arguments` in `environment` (nothing inherited but
// PATH) until it ends or `deadline` passes (then it is killed). `whileRunning`
// runs once it started, and may signal it.
ChildOutcome runChild(const QString& program, const QStringList& arguments, const QStringList& environment,
                      std::chrono::milliseconds deadline, const std::function<void(qint64 pid)>& whileRunning = {});

// True inside the child that runs one test.
bool inEngineChild();

// The arguments main() got, for the engine started in the child.
void setProgramArguments(int argc, char** argv);

// In the parent: runs the current test in a child and checks that it passed.
void runCurrentTestInChild();

// A test body that runs in a child engine; in the parent it only runs the child.
#define ENGINE_TEST_IN_CHILD()                                \
    do {                                                      \
        if (!::tavelin::engine::test::inEngineChild()) {      \
            ::tavelin::engine::test::runCurrentTestInChild(); \
            return;                                           \
        }                                                     \
    } while (false)

// Runs the event loop until `done` or `deadline`; false when it timed out.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Runs one DevTools method and waits for its answer.
VXResult<std::string> devtools(VXBrowserView& view, const std::string& method,
                               const std::optional<std::string>& params = std::nullopt);

// Evaluates `expression` in the page and returns the raw JSON of its value.
std::string evaluate(VXBrowserView& view, const std::string& expression);

// A delegate that writes down everything it is told, one line per call.
class RecordingDelegate : public VXBrowserViewDelegate {
public:
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> devToolsEvents;
    int closes = 0;

    // Lines starting with `prefix`, in order.
    [[nodiscard]] std::vector<std::string> matching(const std::string& prefix) const;
    [[nodiscard]] bool has(const std::string& line) const;

    void browserViewDidChangeURL(VXBrowserView&, const QString& url) override;
    void browserViewDidChangeTitle(VXBrowserView&, const QString& title) override;
    void browserViewDidChangeLoading(VXBrowserView&, bool loading, bool canGoBack, bool canGoForward) override;
    void browserViewRequestsNewTab(VXBrowserView&, const QString& url, bool foreground) override;
    void browserViewDidCommitDocument(VXBrowserView&, const QString& frameID, const QString& url) override;
    void browserViewDidCommitNavigation(VXBrowserView&, const QString& url, VXNavigationTransition) override;
    void browserViewDidFindMatches(VXBrowserView&, int count, int activeMatch, bool finalUpdate) override;
    void browserViewDidReceiveDevToolsEvent(VXBrowserView&, const std::string& method,
                                            const std::string& params) override;
    void browserViewDidClose(VXBrowserView&) override;
};

// In the child: the engine of this process with a captured log, made once.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    VXEngine& engine() { return *engine_; }
    base::CaptureSink& log() { return *log_; }

    // A shown top-level window with one view of `url` in it, its delegate set.
    VXBrowserView& openView(const QString& url, VXBrowserViewDelegate* delegate);
    // Waits until `view` reported its page and finished loading.
    void waitForLoad(VXBrowserView& view, RecordingDelegate& delegate);

    std::unique_ptr<VXEngine> engine_;
    std::shared_ptr<base::CaptureSink> log_;
    std::vector<std::unique_ptr<QWidget>> windows_;
};

// An engine test with a loopback fixture server of its own, routes only, a
// plain page titled "page" at "/page.html" among them.
class ServedEngineTest : public EngineTest {
protected:
    void SetUp() override;

    QString url(const std::string& path) const { return QString::fromStdString(server_->url(path)); }
    // A view of "/page.html" that has finished loading.
    VXBrowserView& openLoadedPage(RecordingDelegate& delegate);

    std::unique_ptr<tavelin::test::FixtureServer> server_;
};

}  // namespace tavelin::engine::test
