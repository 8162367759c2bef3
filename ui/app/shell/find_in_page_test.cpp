// Find in page on a live page: the find bar over a real tab's view, wired as
// the window wires it, keys sent to the bar's field.

#include "ui/app/shell/find_in_page.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/find_bar.h"
#include "ui/app/tabs/history.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/tab_manager.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::shell {
namespace {

using engine::VXBrowserView;
using engine::test::waitUntil;
using tavelin::test::FixtureResponse;
using tavelin::test::FixtureServer;

// What the bar showed, each time it was shown.
struct Shown {
    QString query;
    std::optional<int> count;
    bool final;
    QString status;
};

// One page tab of a tab model, its view beside the bar, the find state shown
// as the window shows it: after each of the window's find steps, and
// whenever the tab reports the engine's answers. What the bar shows is
// recorded whenever control goes back to the event loop, the only times it
// can be painted.
class FindingTab : public tabs::TabManagerDelegate {
public:
    FindingTab(engine::VXEngine& engine, const QString& url)
        : manager(tabs::TabManager::create({.makePageView = tabs::makeEnginePageViews(engine),
                                            .history = tabs::noHistory(),
                                            .notifications = std::make_shared<tabs::NotificationHub>(),
                                            .logger = std::make_shared<base::Logger>()}))
    {
        manager->setDelegate(this);
        tab = &manager->open(url, true, nullptr, std::nullopt, tabs::FirstVisit::record, false);
    }
    ~FindingTab() override { manager->setDelegate(nullptr); }

    std::shared_ptr<tabs::TabManager> manager;
    tabs::Tab* tab;
    FindState& find() const { return tab->find; }
    VXBrowserView& view() const { return static_cast<VXBrowserView&>(*tab->contentView()); }
    FindBar* bar = nullptr;
    std::vector<Shown> shown;
    bool inCall = false;
    bool loading = false;
    bool loaded = false;

    void reflect()
    {
        if (!bar)
            return;
        bar->setVisible(find().isVisible);
        bar->show(find());
        if (!inCall)
            shown.push_back({find().query, find().matchCount, find().isFinal, bar->status().text()});
    }

    // Runs one of the window's find steps, then shows the state.
    template <class Step>
    void act(Step&& step)
    {
        inCall = true;
        step();
        inCall = false;
        reflect();
    }

    // The tab reports its address before its page starts loading, so the
    // document itself must say it is the page and complete.
    bool waitForLoad()
    {
        return waitUntil([&] {
            return loaded && engine::test::evaluate(view(), "location.href") == quoted(tab->url) &&
                   engine::test::evaluate(view(), "document.readyState") == "\"complete\"";
        });
    }

    static std::string quoted(const QString& text) { return "\"" + text.toStdString() + "\""; }

    void tabManagerDidActivate(tabs::TabManager&, tabs::Tab*) override {}
    void tabManagerDidChangeTabs(tabs::TabManager&) override {}
    void tabManagerDidUpdate(tabs::TabManager&, tabs::Tab& updated) override
    {
        // Loaded once a load it was seen doing has finished.
        if (updated.isLoading)
            loading = true;
        else if (loading)
            loaded = true;
        reflect();
    }
};

class FindInPageTest : public engine::test::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (!engine::test::inEngineChild())
            return;
        auto started = FixtureServer::start(std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/support/pages");
        ASSERT_TRUE(started);
        server_ = std::move(*started);
        common::prepareSymbolIcons();
    }

    std::unique_ptr<FixtureServer> server_;
};

TEST_F(FindInPageTest, TheBarCountsStepsAndClosesOnALivePage)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/apples.html",
                   FixtureResponse{.body = "<p>apple pie</p><p>banana</p><p>apple tart</p><p>cherry and apple</p>"});
    FindingTab tab(engine(), QString::fromStdString(server_->url("/apples.html")));
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new FindBar;
    VXBrowserView* view = &tab.view();
    layout->addWidget(bar);
    layout->addWidget(view, 1);
    tab.bar = bar;
    tab.reflect();
    bar->onQueryChange = [&](const QString& query) { tab.act([&] { changeFindQuery(*tab.tab, query); }); };
    bar->onNext = [&] { tab.act([&] { stepFind(*tab.tab, true); }); };
    bar->onPrevious = [&] { tab.act([&] { stepFind(*tab.tab, false); }); };
    bar->onClose = [&] {
        tab.act([&] { closeFind(*tab.tab); });
        view->focusPage();
    };
    auto openBar = [&] {
        tab.find().isVisible = true;
        tab.reflect();
        bar->field().setFocus();
        bar->field().selectAll();
    };
    window->resize(800, 600);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
    ASSERT_TRUE(tab.waitForLoad());
    EXPECT_FALSE(bar->isVisible());

    openBar();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &bar->field(); }));
    QTest::keyClicks(&bar->field(), QStringLiteral("apple"));
    auto showsFinal = [&](const char* status) {
        return waitUntil([&] { return tab.find().isFinal && bar->status().text() == QLatin1String(status); });
    };
    ASSERT_TRUE(showsFinal("1 of 3")) << bar->status().text().toStdString();
    QTest::keyClick(&bar->field(), Qt::Key_Return);
    ASSERT_TRUE(showsFinal("2 of 3")) << bar->status().text().toStdString();
    QTest::keyClick(&bar->field(), Qt::Key_Return, Qt::ShiftModifier);
    ASSERT_TRUE(showsFinal("1 of 3")) << bar->status().text().toStdString();

    QTest::keyClick(&bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(waitUntil([&] {
        QWidget* focus = QApplication::focusWidget();
        return focus && (focus == view || view->isAncestorOf(focus));
    })) << "the page did not get the focus";
    EXPECT_TRUE(waitUntil([&] {
        return engine::test::evaluate(*view, "window.getSelection().toString()") == "\"apple\"";
    })) << "the active match is no longer selected";

    openBar();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == &bar->field(); }));
    QTest::keyClicks(&bar->field(), QStringLiteral("zzz"));
    ASSERT_TRUE(waitUntil([&] { return tab.find().query == QLatin1String("zzz") && tab.find().isFinal; }));
    EXPECT_EQ(bar->status().text(), QStringLiteral("Not found"));
    EXPECT_EQ(tab.find().matchCount, 0);
    // Each query was shown without a status until its answer came.
    for (const QString& query : {QStringLiteral("z"), QStringLiteral("zz"), QStringLiteral("zzz")}) {
        SCOPED_TRACE(query.toStdString());
        const auto first =
            std::find_if(tab.shown.begin(), tab.shown.end(), [&](const Shown& entry) { return entry.query == query; });
        ASSERT_NE(first, tab.shown.end());
        EXPECT_FALSE(first->count);
        EXPECT_EQ(first->status.toStdString(), "");
    }
    for (const Shown& entry : tab.shown) {
        SCOPED_TRACE(entry.query.toStdString());
        if (entry.status == QLatin1String("Not found")) {
            EXPECT_TRUE(entry.final && entry.count == 0);
        }
        if (!entry.final) {
            EXPECT_EQ(entry.status.toStdString(), "");
        }
    }

    QTest::keyClick(&bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(tab.find().isVisible);
    windows_.push_back(std::move(window));
}

TEST_F(FindInPageTest, AnEmptyQueryStopsAndStepsAskForTheBar)
{
    ENGINE_TEST_IN_CHILD();
    server_->route("/apples.html", FixtureResponse{.body = "<p>apple apple</p>"});
    FindingTab tab(engine(), QString::fromStdString(server_->url("/apples.html")));
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    VXBrowserView& view = tab.view();
    layout->addWidget(&view);
    window->resize(400, 300);
    window->show();
    FindBar bar;
    tab.bar = &bar;
    ASSERT_TRUE(tab.waitForLoad());

    EXPECT_FALSE(stepFind(*tab.tab, true)) << "an empty query opens the bar instead";
    EXPECT_FALSE(tab.find().isVisible);

    changeFindQuery(*tab.tab, QStringLiteral("apple"));
    ASSERT_TRUE(waitUntil([&] { return tab.find().isFinal && tab.find().matchCount == 2; }));
    ASSERT_TRUE(stepFind(*tab.tab, true));
    EXPECT_TRUE(tab.find().isVisible) << "a step shows a hidden bar";
    ASSERT_TRUE(waitUntil([&] { return tab.find().activeMatch == 2; }));

    ASSERT_EQ(engine::test::evaluate(view, "window.selections = []; document.addEventListener('selectionchange',"
                                           " () => selections.push(getSelection().toString())); true"),
              "true");
    // The step still running is answered by nobody; the state stays that
    // of the new, empty query.
    changeFindQuery(*tab.tab, QString());
    EXPECT_EQ(tab.find(), (FindState{.isVisible = true}));
    // Stopping selects the active match, then clearing takes it away.
    ASSERT_TRUE(waitUntil([&] { return engine::test::evaluate(view, "selections.length > 0") == "true"; }));
    EXPECT_TRUE(waitUntil([&] { return engine::test::evaluate(view, "getSelection().toString()") == "\"\""; }))
        << "the active match is still selected";
    EXPECT_EQ(tab.find(), (FindState{.isVisible = true})) << "an answer for the old query arrived";
    windows_.push_back(std::move(window));
}

}  // namespace
}  // namespace tavelin::shell
