#pragma once
// For tests: a page view without an engine. It records every navigation,
// find and edit call, every DevTools command and message sent to it and
// every resource load, keeping completions for the test to answer; the test fires the
// delegate's reports through delegate().
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "ui/app/tabs/page_view.h"

namespace tavelin::tabs::test {

struct SentCommand {
    std::string method;
    std::optional<std::string> params;
    engine::VXDevToolsCompletion completion;  // empty once answered
};

// One loadResource call; the test answers it through `completion`.
struct ResourceLoad {
    QString url;
    std::optional<QString> frameURL;
    std::vector<std::vector<QString>> headers;
    bool credentials = false;
    QString firstPartyURL;
    std::uint64_t maxBytes = 0;
    engine::VXResourceCompletion completion;  // empty once answered
};

struct FindCall {
    QString text;
    bool forward = true;
    bool matchCase = false;
    bool findNext = false;

    friend bool operator==(const FindCall&, const FindCall&) = default;
};

class ScriptedPageView final : public PageView {
public:
    explicit ScriptedPageView(QString url) : initialURL(std::move(url)) {}
    ~ScriptedPageView() override
    {
        if (destroyed)
            destroyed();
    }

    QWidget& widget() override { return widget_; }
    void setDelegate(PageViewDelegate* delegate) override { delegate_ = delegate; }
    void setObservedDevToolsEvents(std::set<std::string> methods) override { observed = std::move(methods); }
    bool isInWindow() const override { return inWindow; }
    bool certificateValid() const override { return certificate; }
    void loadURL(const QString& url) override { loads.push_back(url); }
    void goBack() override { ++backs; }
    void goForward() override { ++forwards; }
    void stopLoading() override { ++stopsLoading; }
    void reload() override { ++reloads; }
    void focusPage() override {}
    void startDownload(const QString& url) override { downloads.push_back(url); }
    void findText(const QString& text, bool forward, bool matchCase, bool findNext) override
    {
        finds.push_back({text, forward, matchCase, findNext});
    }
    void stopFinding(bool clearSelection) override { stops.push_back(clearSelection); }
    void edit(engine::VXEditCommand command) override { edits.push_back(command); }
    void sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                             engine::VXDevToolsCompletion completion) override;
    void sendDevToolsMessageData(const std::string& message) override { messages.push_back(message); }
    void loadResource(const QString& url, const std::optional<QString>& frameURL,
                      const std::vector<std::vector<QString>>& headers, bool credentials, const QString& firstPartyURL,
                      std::uint64_t maxBytes, engine::VXResourceCompletion completion) override
    {
        resourceLoads.push_back(std::make_unique<ResourceLoad>(
            ResourceLoad{url, frameURL, headers, credentials, firstPartyURL, maxBytes, std::move(completion)}));
    }
    void executeJavaScript(const QString& code, const QString& frameID) override { scripts.push_back({code, frameID}); }
    void closeBrowser() override { ++closeRequests; }
    void setCovered(bool covered) override { this->covered = covered; }

    [[nodiscard]] PageViewDelegate* delegate() const { return delegate_; }
    // Commands sent with `method`, in order.
    [[nodiscard]] std::vector<SentCommand*> sent(const std::string& method);
    // Answers the oldest unanswered command with `method`; false when there is none.
    bool answer(const std::string& method, engine::VXResult<std::string> result);

    const QString initialURL;
    std::set<std::string> observed;
    bool inWindow = true;
    bool certificate = false;
    bool covered = false;  // the last setCovered
    // When set, commands are answered at once with this error (a view with no page yet).
    std::optional<engine::VXError> refuseWith;
    // Called from the destructor.
    std::function<void()> destroyed;
    std::vector<QString> loads;
    std::vector<QString> downloads;  // startDownload, in order
    int backs = 0;
    int forwards = 0;
    int stopsLoading = 0;
    int reloads = 0;
    int closeRequests = 0;
    std::vector<FindCall> finds;
    // The clearSelection of each stopFinding, in order.
    std::vector<bool> stops;
    std::vector<engine::VXEditCommand> edits;
    std::vector<std::unique_ptr<SentCommand>> commands;
    // Each sendDevToolsMessageData, in order.
    std::vector<std::string> messages;
    std::vector<std::unique_ptr<ResourceLoad>> resourceLoads;
    // Each executeJavaScript as (code, frame identifier).
    std::vector<std::pair<QString, QString>> scripts;

private:
    QWidget widget_;
    PageViewDelegate* delegate_ = nullptr;
};

// A factory that keeps a pointer to every view it made, in order. The views
// belong to their tabs.
struct ScriptedPageViews {
    std::vector<ScriptedPageView*> made;
    // Applied to every new view.
    bool inWindow = true;

    [[nodiscard]] PageViewFactory factory();
    [[nodiscard]] ScriptedPageView& last() { return *made.back(); }
};

}  // namespace tavelin::tabs::test
