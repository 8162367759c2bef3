/*
 * Drives a window's tab manager through its public calls and through the page delegate, which the
 * tests call as the engine would, and checks the strip, the active tab, pins, chats and history
 * afterwards. The shared fixture supplies the manager, scripted page views and a fake history, and
 * records what the manager announces as short strings such as "tabs", "activate a" and "update a".
 * Since that record keeps growing, tests clear it just before the step they examine. Tests that
 * need several starting states loop over a table and build a new window for each row.
 */
#include "ui/app/tabs/tab_manager.h"

#include <gtest/gtest.h>

#include "ui/app/tabs/model_test_support.h"
#include "ui/app/tabs/stub_chat.h"
#include "ui/app/tabs/tab_chat.h"

namespace tavelin::tabs::test {
namespace {

using engine::VXNavigationTransition;
using Strip = std::vector<std::string>;

class TabManagerTest : public ModelTest {};

TEST_F(TabManagerTest, AnAgentsTabsFromThreeOfItsPagesLieTogetherAfterItsFirst)
{
    // The strip starts as u1, a1, u2, with a1 in the background and owned by session "s". Tabs
    // opened from a1 must land before u2, not at the end.
    openPage("u1");
    Tab& first = openPage("a1", false, "s");
    openPage("u2");
    // Each page of the agent's tabs opens a new tab, as a pop-up would.
    view(first).delegate()->pageRequestsNewTab("a2", false);
    // Ids are handed out in sequence and nextID only looks ahead, so nextID() - 1 is the tab just
    // opened, a2.
    view(*manager().tab(TabManager::nextID() - 1)).delegate()->pageRequestsNewTab("a3", false);
    // Requested by a1, yet expected after a3: the place follows the last tab of the same owner,
    // not the opener.
    view(first).delegate()->pageRequestsNewTab("a4", true);
    EXPECT_EQ(strip(), (Strip{"u1", "a1", "a2", "a3", "a4", "u2"}));
    for (const char* url : {"a2", "a3", "a4"}) {
        const auto& tab = *std::find_if(manager().tabs().begin(), manager().tabs().end(),
                                        [&](const auto& t) { return t->url == url; });
        // The new tabs take over the owner of the page that asked for them, and their first visit
        // counts as a link.
        EXPECT_EQ(tab->owner, QString("s")) << url;
        EXPECT_EQ(tab->firstVisit, FirstVisit::link) << url;
    }
    EXPECT_EQ(manager().activeTab()->url, "a4") << "a foreground request activates";
}

// The order of the rules is: after the owner's last tab, else right after the opener, else at the
// end. Each row starts from a new window with count tabs.
TEST_F(TabManagerTest, PlacementTakesTheFirstRuleThatApplies)
{
    struct Case {
        const char* name;
        int count;
        std::vector<int> owned;  // positions whose tab the session owns
        std::optional<int> opener;
        bool withOwner;
        int expected;
    };
    // Positions count from 0 while the first row's name counts from 1: owned tabs at 1 and 4 put
    // the new one at 5. In the second row the owner's tab at 0 gives 1, where the opener at 2
    // would have given 3.
    const Case cases[] = {
        {"owner tabs at 2 and 5 of 7", 7, {1, 4}, std::nullopt, true, 5},
        {"an owner match beats the opener", 4, {0}, 2, true, 1},
        {"a user's link lands after its opener", 3, {}, 1, false, 2},
        {"an owner with no tab here appends", 3, {}, std::nullopt, true, 3},
        {"an owner with no tab here still follows the opener", 3, {}, 0, true, 1},
        {"nothing to follow appends", 3, {}, std::nullopt, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = makeManager();
        for (int i = 0; i < c.count; ++i)
            window->open(QString::number(i), i == 0, nullptr, std::nullopt, FirstVisit::record, false);
        // The owner is set only after all the tabs are open, so it cannot affect where these
        // starting tabs are placed.
        for (int i : c.owned)
            window->tabs()[static_cast<std::size_t>(i)]->owner = "s";
        const Tab* opener = c.opener ? window->tabs()[static_cast<std::size_t>(*c.opener)].get() : nullptr;
        Tab& opened = window->open("new", false, opener, c.withOwner ? std::optional<QString>("s") : std::nullopt,
                                   FirstVisit::record, false);
        EXPECT_EQ(window->tabs()[static_cast<std::size_t>(c.expected)].get(), &opened);
        // The first tab was opened in the foreground and must remain active, even when the new tab
        // is placed right beside it.
        EXPECT_EQ(window->activeTab(), window->tabs()[0].get()) << "a background tab leaves the active one";
    }
}

// A window with tabs must have an active one, so the first tab is activated although it was opened
// in the background. The strip change is announced before the activation.
TEST_F(TabManagerTest, ABackgroundTabInAnEmptyWindowBecomesActive)
{
    Tab& tab = openPage("a", false);
    EXPECT_EQ(manager().activeTab(), &tab);
    EXPECT_EQ(events, (Strip{"tabs", "activate a"}));
}

TEST_F(TabManagerTest, ClosingChoosesTheNextActiveTab)
{
    struct Case {
        const char* name;
        int count;
        int active;
        int closed;
        Strip expected;  // the events after the close
    };
    // With tabs 0, 1 and 2 and 1 active, closing 1 activates 2, which moves into its place.
    // Closing an active 2 leaves no right neighbour, so 1 is chosen. Closing a tab that is not
    // active announces only the strip change.
    const Case cases[] = {
        {"active in the middle gives its right neighbour", 3, 1, 1, {"tabs", "activate 2"}},
        {"active and last gives the new last", 3, 2, 2, {"tabs", "activate 1"}},
        {"not active leaves the active tab", 3, 0, 2, {"tabs"}},
        {"the only tab leaves none active", 1, 0, 0, {"tabs", "activate none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = makeManager();
        window->setDelegate(this);
        // Each tab is opened in the background, so the active one is settled by the explicit
        // activate call below.
        for (int i = 0; i < c.count; ++i)
            window->open(QString::number(i), false, nullptr, std::nullopt, FirstVisit::record, false);
        window->activate(c.active);
        events.clear();
        Tab& closed = *window->tabs()[static_cast<std::size_t>(c.closed)];
        window->close(closed);
        EXPECT_EQ(events, c.expected);
        // The delegate is taken off before the window goes out of scope, so nothing announced
        // during its teardown reaches the fixture.
        window->setDelegate(nullptr);
    }
}

// Closing takes the tab out of the strip at once, but its page may still refuse. The tab must then
// return to its old position, become active and be linked again to the pin that showed it.
TEST_F(TabManagerTest, AClosePageSaysToStayPutsTheTabBackWithItsPins)
{
    struct Case {
        const char* name;
        int closed;
        bool unpinnedMeanwhile;
        Strip expected;  // the events after the page said stay
    };
    // The third row has two "tabs" entries: the first comes from unpin, the second from the tab's
    // return.
    const Case cases[] = {
        {"from the middle", 1, false, {"tabs", "activate 1"}},
        {"the last", 2, false, {"tabs", "activate 2"}},
        {"its pin removed meanwhile stays removed", 1, true, {"tabs", "tabs", "activate 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = makeManager();
        window->setDelegate(this);
        for (int i = 0; i < 3; ++i)
            window->open(QString::number(i), i == 0, nullptr, std::nullopt, FirstVisit::record, false);
        Tab& closed = *window->tabs()[static_cast<std::size_t>(c.closed)];
        window->pin(closed, std::nullopt);
        // Held by shared pointer so that the pin can still be examined after unpin has removed it
        // from the window.
        const std::shared_ptr<Pin> pin = window->pins().front();
        window->close(closed);
        // The pin lets go of its tab when the close begins, not when the page has finished
        // closing.
        ASSERT_EQ(pin->tab, nullptr);
        events.clear();
        if (c.unpinnedMeanwhile)
            window->unpin(*pin);
        // The reference stays valid after close because the manager keeps the tab among its
        // closing ones until the page reports back.
        auto& page = dynamic_cast<ScriptedPageView&>(*closed.browser());
        page.delegate()->pageDidCancelClose();
        EXPECT_EQ(events, c.expected);
        ASSERT_EQ(window->tabs().size(), 3u);
        EXPECT_EQ(window->tabs()[static_cast<std::size_t>(c.closed)].get(), &closed);
        // Tab 0 was active before, so this shows that the returning tab is brought to the front
        // rather than just put back.
        EXPECT_EQ(window->activeTab(), &closed);
        EXPECT_FALSE(window->closing().contains(closed.id()));
        EXPECT_EQ(pin->tab.get(), c.unpinnedMeanwhile ? nullptr : &closed);

        // Asked again, it closes as any tab does.
        window->close(closed);
        // A refused close leaves nothing behind: the second attempt runs through both steps and
        // empties the closing set.
        page.delegate()->pageDidClose();
        EXPECT_EQ(window->tabs().size(), 2u);
        EXPECT_TRUE(window->closing().empty());
        window->setDelegate(nullptr);
    }
}

// The refusal counts only for a tab that is closing. Otherwise an unexpected one could insert a
// tab that is already in the strip.
TEST_F(TabManagerTest, AStayFromATabNotClosingChangesNothing)
{
    Tab& tab = openPage("a");
    openPage("b");
    events.clear();
    view(tab).delegate()->pageDidCancelClose();
    EXPECT_EQ(strip(), (Strip{"a", "b"}));
    EXPECT_TRUE(events.empty());
}

// First the tab leaves the strip and its page is asked to close; then the page's report lets the
// tab go and, with no other close pending, onIdle runs.
TEST_F(TabManagerTest, APageTabLeavesInTwoSteps)
{
    int idle = 0;
    manager().onIdle = [&] { ++idle; };
    Tab& tab = openPage("a");
    const TabID id = tab.id();
    ScriptedPageView& page = view(tab);
    manager().close(tab);
    EXPECT_TRUE(manager().tabs().empty());
    EXPECT_EQ(page.closeRequests, 1);
    ASSERT_TRUE(manager().closing().contains(id)) << "kept until its page has closed";
    EXPECT_EQ(idle, 0);

    page.delegate()->pageDidClose();
    EXPECT_FALSE(manager().closing().contains(id));
    EXPECT_EQ(idle, 1);
    // Both announcements of the close come in the first step; the page's later report adds none.
    EXPECT_EQ(events, (Strip{"tabs", "activate a", "tabs", "activate none"}));
}

TEST_F(TabManagerTest, AnEngineClosedTabLeavesTheStripAndIdleWaitsForEveryClose)
{
    int idle = 0;
    manager().onIdle = [&] { ++idle; };
    Tab& a = openPage("a");
    Tab& b = openPage("b");
    // Taken before the close, so the page can still be reached once its tab has left the strip.
    ScriptedPageView& pageA = view(a);
    manager().close(a);
    // No close was requested for b, so this single report both removes it from the strip and
    // finishes it. onIdle still waits, because a's page has not reported.
    view(b).delegate()->pageDidClose();  // the engine closed b on its own
    EXPECT_TRUE(manager().tabs().empty());
    EXPECT_EQ(idle, 0) << "a is still closing";
    pageA.delegate()->pageDidClose();
    EXPECT_EQ(idle, 1);
}

TEST_F(TabManagerTest, ClosingAChatKeepsItsAgentsTabsAsTheUsers)
{
    Tab& chatTab = manager().openAgentTab(true);
    // Keeps the chat alive past its tab, so that its end count can be read at the bottom.
    const std::shared_ptr<TabChat> chat = chatTab.chat();
    // Chat and tabs are linked only by an equal session name: "s" matches the first page, and "t"
    // belongs to no chat here.
    stubChat(chatTab).session = "s";
    Tab& owned = openPage("a", false, "s");
    owned.agentActive = true;
    Tab& other = openPage("b", false, "t");
    other.agentActive = true;

    EXPECT_EQ(manager().chat(owned), chatTab.chat());
    EXPECT_EQ(manager().chat(other), nullptr);
    ASSERT_EQ(manager().children(chatTab), (std::vector<Tab*>{&owned}));

    manager().close(chatTab);
    EXPECT_EQ(strip(), (Strip{"a", "b"}));
    // Closing the chat does not close its pages. They lose the owner and the working mark and so
    // become ordinary user tabs.
    EXPECT_EQ(owned.owner, std::nullopt);
    EXPECT_FALSE(owned.agentActive);
    EXPECT_EQ(other.owner, QString("t")) << "another session's tab stays as it was";
    EXPECT_TRUE(other.agentActive);
    EXPECT_TRUE(manager().closing().empty()) << "a chat tab has no page to wait for";
    EXPECT_EQ(static_cast<StubChat&>(*chat).ends, 1) << "the chat was ended";
}

TEST_F(TabManagerTest, ChatsShowTheirOwnAndTouchedTabsAsCards)
{
    Tab& chatTab = manager().openAgentTab(false);
    StubChat& chat = stubChat(chatTab);
    chat.session = "s";
    Tab& owned = openPage("a", false, "s");
    Tab& touched = openPage("b", false);
    openPage("c", false);
    // The chat's own tab is listed as touched but must not appear as a card. Page c, neither owned
    // nor touched, is left out as well.
    chat.touched = {touched.id(), chatTab.id()};
    EXPECT_EQ(manager().cardTabs(chat), (std::vector<Tab*>{&owned, &touched}));
    EXPECT_EQ(chatTab.displayTitle(), "New Chat");
    chat.title = "Find flights";
    EXPECT_EQ(chatTab.displayTitle(), "Find flights");
}

TEST_F(TabManagerTest, AChatGetsItsHostAndItsBackendsFromItsWindow)
{
    struct Backend final : AgentBackend {
        // Counts through a pointer to the test's local, so the number can be read after the
        // manager and chat have dropped the backend.
        void endSession() override { ++*ends; }
        int* ends;
    };
    int made = 0;
    int ends = 0;
    auto window = makeManager();
    window->makeAgentBackend = [&](TabManager& asking) -> std::shared_ptr<AgentBackend> {
        EXPECT_EQ(&asking, window.get());
        ++made;
        auto backend = std::make_shared<Backend>();
        backend->ends = &ends;
        return backend;
    };
    Tab& chatTab = window->openAgentTab(false);
    StubChat& chat = stubChat(chatTab);
    EXPECT_EQ(chat.host.lock().get(), &chatTab);
    // The chat holds its window as the AgentChatWindow base, so the manager's address is converted
    // to that type before the two are compared.
    EXPECT_EQ(chat.window.lock().get(), static_cast<AgentChatWindow*>(window.get()));
    EXPECT_EQ(made, 0) << "a backend is made only when the chat asks";
    chat.makeBackendNow();
    EXPECT_EQ(made, 1);
    window->close(chatTab);
    EXPECT_EQ(ends, 1) << "closing the tab ends the chat's session";

    Tab& orphan = window->openAgentTab(false);
    StubChat& orphaned = stubChat(orphan);
    // Holding the host tab keeps the chat alive when the window is destroyed, so the chat can
    // still be asked for a backend.
    const std::shared_ptr<Tab> keep = orphaned.host.lock();
    window.reset();
    EXPECT_EQ(orphaned.makeBackend(), nullptr) << "a chat whose window is gone gets no backend";
}

TEST_F(TabManagerTest, MovingAPinLandsItBeforeThePinAtTheTarget)
{
    struct Case {
        int to;
        Strip expected;
    };
    // The target counts positions before A is taken out. So 1 means before B, where A already is,
    // while 2 means before C and gives B, A, C. Values past either end are clamped: 99 acts as 3
    // and -5 as 0.
    const Case cases[] = {
        {0, {"A", "B", "C"}}, {1, {"A", "B", "C"}},  {2, {"B", "A", "C"}},
        {3, {"B", "C", "A"}}, {99, {"B", "C", "A"}}, {-5, {"A", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        auto window = makeManager();
        for (const char* url : {"A", "B", "C"})
            window->pin(window->open(url, false, nullptr, std::nullopt, FirstVisit::record, false), std::nullopt);
        window->move(window->pins()[0], c.to);
        Strip order;
        for (const auto& pin : window->pins())
            order.push_back(pin->url.toStdString());
        EXPECT_EQ(order, c.expected);
    }
}

TEST_F(TabManagerTest, PinsFollowTheirTabs)
{
    Tab& tab = openPage("https://a.example/");
    manager().pin(tab, std::nullopt);
    // Pinning a tab that already has a pin must not add a second, even when a position is given.
    manager().pin(tab, 0);
    ASSERT_EQ(manager().pins().size(), 1u) << "a pin showing the tab is reused";
    Pin& pin = *manager().pins()[0];
    // The page has reported no title yet, so the pin shows the address's host.
    EXPECT_EQ(pin.title, "a.example");

    view(tab).delegate()->pageDidChangeFaviconURL(QString("https://a.example/icon.png"));
    view(tab).delegate()->pageDidChangeTitle("A");
    // A page may withdraw its icon, for example during a navigation; the tab's report must not
    // wipe the one its pin has stored.
    view(tab).delegate()->pageDidChangeFaviconURL(std::nullopt);
    EXPECT_EQ(pin.title, "A");
    EXPECT_EQ(pin.faviconURL, QString("https://a.example/icon.png")) << "a pin keeps its last known favicon";

    manager().close(tab);
    EXPECT_EQ(pin.tab, nullptr);
    ASSERT_EQ(manager().pins().size(), 1u) << "the pin stays";

    // Activating it opens a tab for it in the background, then activates it.
    Tab& other = openPage("b");
    events.clear();
    manager().activate(pin);
    ASSERT_NE(pin.tab, nullptr);
    EXPECT_EQ(pin.tab->url, "https://a.example/");
    // Two strip announcements come before the single activation, so listeners know the new tab by
    // the time it is activated.
    EXPECT_EQ(events, (Strip{"tabs", "tabs", "activate https://a.example/"}));
    EXPECT_NE(manager().activeTab(), &other);

    manager().unpin(pin);
    EXPECT_TRUE(manager().pins().empty());
    // Unpinning removes only the pin; the tab it opened stays in the strip.
    EXPECT_EQ(strip(), (Strip{"b", "https://a.example/"}));
}

TEST_F(TabManagerTest, MovingATabGoesBeforeTheOtherOrToTheEnd)
{
    Tab& a = openPage("a");
    Tab& b = openPage("b");
    Tab& c = openPage("c");
    manager().move(c, &a);
    EXPECT_EQ(strip(), (Strip{"c", "a", "b"}));
    manager().move(c, nullptr);
    EXPECT_EQ(strip(), (Strip{"a", "b", "c"}));
    manager().move(a, &c);
    EXPECT_EQ(strip(), (Strip{"b", "a", "c"}));
    events.clear();
    // Moving a tab before itself is no change, so nothing is announced.
    manager().move(b, &b);
    EXPECT_TRUE(events.empty());
}

TEST_F(TabManagerTest, SetActivityMovesTheWorkingMarkWithOneUpdatePerChangedTab)
{
    Tab& first = openPage("a", true, "s");
    Tab& second = openPage("b", false, "s");
    openPage("c", false);
    events.clear();

    // The session's mark goes on the first tab, which is the only one whose state changes.
    manager().setActivity(first, QString("s"));
    EXPECT_EQ(events, (Strip{"update a"}));
    manager().setActivity(second, QString("s"));
    // A session marks one tab at a time: marking the second clears the first, and each of the two
    // announces one update. The list still holds the earlier "update a".
    EXPECT_EQ(events, (Strip{"update a", "update a", "update b"}));
    events.clear();
    manager().setActivity(second, QString("s"));
    EXPECT_TRUE(events.empty()) << "repeating it changes nothing";
    EXPECT_FALSE(first.agentActive);
    EXPECT_TRUE(second.agentActive);

    // Without a session the mark is taken off. The repeat below finds none and announces nothing.
    manager().setActivity(second, std::nullopt);
    EXPECT_EQ(events, (Strip{"update b"}));
    manager().setActivity(second, std::nullopt);
    EXPECT_EQ(events, (Strip{"update b"}));

    // Uses the driver's entry point with an id that no tab has; the lookup fails quietly.
    manager().setAgentActivity(999'999, std::string("s"));  // no such tab: nothing
    EXPECT_EQ(events, (Strip{"update b"}));
}

// firstVisit affects only the first address a tab commits; later commits keep the transition the
// engine reported. A typed first commit is therefore dropped under skip, stored as a link under
// link and left as typed under record.
TEST_F(TabManagerTest, VisitsAreRecordedByTheTabsFirstVisitRule)
{
    using T = VXNavigationTransition;
    using F = bindings::FfiTransition;
    struct Commit {
        std::string url;
        T transition;
    };
    struct Case {
        const char* name;
        FirstVisit firstVisit;
        std::optional<std::string> owner;
        std::vector<Commit> commits;
        std::vector<std::pair<std::string, F>> recorded;
    };
    // The last row expects nothing at all: data and about addresses are left out, and so is the
    // one whose scheme is in capitals.
    const Case cases[] = {
        {"skip leaves out the first commit only",
         FirstVisit::skip,
         std::nullopt,
         {{"https://a/", T::typed}, {"https://b/", T::typed}},
         {{"https://b/", F::Typed}}},
        {"link records the first commit as a link",
         FirstVisit::link,
         std::nullopt,
         {{"https://a/", T::typed}, {"https://b/", T::typed}},
         {{"https://a/", F::Link}, {"https://b/", F::Typed}}},
        {"reload and back",
         FirstVisit::record,
         std::nullopt,
         {{"http://a/", T::reload}, {"file:///x", T::link}},
         {{"http://a/", F::Reload}, {"file:///x", F::Link}}},
        {"only web and file addresses",
         FirstVisit::record,
         std::nullopt,
         {{"HTTP://a/", T::typed}, {"data:text/html,x", T::typed}, {"about:blank", T::typed}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one manager and one history, so what the previous row recorded is cleared
        // first.
        history->visits.clear();
        historyNotifications = 0;
        const std::optional<QString> owner = c.owner ? std::optional<QString>(QString::fromStdString(*c.owner))
                                                     : std::nullopt;
        Tab& tab = manager().open("x", true, nullptr, owner, c.firstVisit, false);
        for (const Commit& commit : c.commits)
            view(tab).delegate()->pageDidCommitNavigation(QString::fromStdString(commit.url), commit.transition);
        std::vector<std::pair<std::string, F>> recorded;
        for (const auto& visit : history->visits) {
            recorded.emplace_back(visit.url, visit.transition);
            // No title has been reported by the time of the commit, so the visit is stored with an
            // empty one and without an explicit time.
            EXPECT_EQ(visit.title, "");
            EXPECT_EQ(visit.agentSession, c.owner);
            EXPECT_EQ(visit.visitedAtMs, std::nullopt);
        }
        EXPECT_EQ(recorded, c.recorded);
        // One notification for each stored visit, and none for a commit that was left out.
        EXPECT_EQ(historyNotifications, static_cast<int>(c.recorded.size()));
    }
}

TEST_F(TabManagerTest, AnAgentsVisitsCarryItsSession)
{
    // The tab's owner is stored with the visit as its agent session.
    Tab& tab = openPage("x", true, "agent-1");
    view(tab).delegate()->pageDidCommitNavigation("https://a/", VXNavigationTransition::typed);
    ASSERT_EQ(history->visits.size(), 1u);
    EXPECT_EQ(history->visits[0].agentSession, std::string("agent-1"));
}

TEST_F(TabManagerTest, AFailedHistoryWriteIsLoggedAndNotAnnounced)
{
    // Every history write now fails. The commit causes the first log entry and the title change
    // the second.
    history->failWith = "disk full";
    Tab& tab = openPage("x");
    view(tab).delegate()->pageDidCommitNavigation("https://a/", VXNavigationTransition::typed);
    // The tab was opened as "x", which is not a web address. Without this step the title would not
    // be written at all, and the second log entry would be missing.
    view(tab).delegate()->pageDidChangeURL("https://a/");
    view(tab).delegate()->pageDidChangeTitle("A");
    EXPECT_EQ(historyNotifications, 0);
    EXPECT_EQ(log->count("recording a visit failed: disk full"), 1u);
    EXPECT_EQ(log->count("updating a title failed: disk full"), 1u);
    for (const auto& record : log->records())
        EXPECT_EQ(record.category, "profile");
}

TEST_F(TabManagerTest, TitlesAreStoredForWebAddressesOnly)
{
    Tab& web = openPage("https://a/");
    Tab& blank = openPage("about:blank");
    // An empty title is not written, so it cannot replace one that history already has.
    view(web).delegate()->pageDidChangeTitle("");
    view(web).delegate()->pageDidChangeTitle("A");
    view(blank).delegate()->pageDidChangeTitle("B");
    EXPECT_EQ(history->titles, (std::vector<std::pair<std::string, std::string>>{{"https://a/", "A"}}));
}

TEST_F(TabManagerTest, TheAddressTheEngineShowsForAnUntitledPageIsNeverStoredAsItsTitle)
{
    struct Case {
        const char* url;
        const char* title;
        bool stored;
    };
    // A title is refused when it equals the page's address, with or without its scheme, and for a
    // root page also without the final slash. The bare host is refused for the root page but
    // stored for page /x, where it is not the full address. A title with a different scheme is
    // stored too.
    const Case cases[] = {
        {"http://127.0.0.1:8000/alpha.html", "127.0.0.1:8000/alpha.html", false},
        {"http://a.example/", "a.example", false},
        {"http://a.example/", "a.example/", false},
        {"https://a.example/x", "a.example/x", false},
        {"https://a.example/x", "https://a.example/x", false},
        {"file:///tmp/a.html", "file:///tmp/a.html", false},
        {"http://a.example/x", "Alphabet soup", true},
        {"http://a.example/x", "a.example", true},
        {"https://a.example/x", "http://a.example/x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " titled " + c.title);
        history->titles.clear();
        history->visits.clear();
        Tab& tab = openPage(c.url);
        // Before the commit, as the engine often reports it, and after.
        view(tab).delegate()->pageDidChangeTitle(c.title);
        view(tab).delegate()->pageDidCommitNavigation(c.url, VXNavigationTransition::link);
        view(tab).delegate()->pageDidChangeTitle(c.title);
        ASSERT_FALSE(history->visits.empty());
        // The title came before the commit, so the new visit already carries it, or stays empty if
        // it was refused.
        EXPECT_EQ(history->visits.back().title, c.stored ? c.title : "");
        EXPECT_EQ(history->titles.empty(), !c.stored);
        // The title was reported twice, so there may be more than one write; each must hold the
        // same title.
        for (const auto& [url, title] : history->titles)
            EXPECT_EQ(title, c.title);
    }
}

// userURL holds the address the user asked for until the page commits. A matching commit turns
// userDocument on and uses the address up; any other commit turns it off.
TEST_F(TabManagerTest, TheUsersDocumentSurvivesItsReloadAndNoOtherBecomesTheUsers)
{
    Tab& tab = manager().open("https://a.example/page", true, nullptr, std::nullopt, FirstVisit::record, true);
    PageViewDelegate& page = *view(tab).delegate();
    EXPECT_EQ(tab.userURL, QString("https://a.example/page"));
    page.pageDidCommitNavigation("https://a.example/page", VXNavigationTransition::typed);
    page.pageDidChangeURL("https://a.example/page");
    EXPECT_TRUE(tab.userDocument);
    EXPECT_EQ(tab.userURL, std::nullopt);

    // The reload sets the expected address again, because its commit would otherwise look like a
    // page the user never asked for.
    tab.reloadForUser();
    EXPECT_EQ(view(tab).reloads, 1);
    EXPECT_EQ(tab.userURL, QString("https://a.example/page"));
    page.pageDidCommitNavigation("https://a.example/page", VXNavigationTransition::reload);
    EXPECT_TRUE(tab.userDocument) << "the user's document stays the user's";

    page.pageDidCommitNavigation("https://b.example/", VXNavigationTransition::link);
    page.pageDidChangeURL("https://b.example/");
    EXPECT_FALSE(tab.userDocument);
    // The current document came from a link, so the reload sets no expected address and the commit
    // after it stays without the mark.
    tab.reloadForUser();
    EXPECT_EQ(tab.userURL, std::nullopt) << "a reload does not make a document the user's";
    page.pageDidCommitNavigation("https://b.example/", VXNavigationTransition::reload);
    EXPECT_FALSE(tab.userDocument);
}

TEST_F(TabManagerTest, DisplayTitlesPreferTitleThenHostThenAddress)
{
    struct Case {
        QString url;
        QString title;
        QString expected;
    };
    // The host is shown without its port, in its ASCII form, and IPv6 hosts keep their brackets,
    // in lower case. Addresses with no host are shown whole, and an empty one becomes "New Tab".
    const Case cases[] = {
        {"https://a.example/x", "Title", "Title"},
        {"https://a.example/x", "", "a.example"},
        {"http://a.example:8080/", "", "a.example"},
        {"https://b\xC3\xBC.example/", "", "xn--b-eha.example"},
        {"http://127.0.0.1:8080/", "", "127.0.0.1"},
        {"http://[::1]:8080/", "", "[::1]"},
        {"http://[2001:DB8::1]/", "", "[2001:db8::1]"},
        {"http://[fe80::1%25eth0]/", "", "[fe80::1%25eth0]"},
        {"file:///tmp/a.html", "", "file:///tmp/a.html"},
        {"about:blank", "", "about:blank"},
        {"not a url", "", "not a url"},
        {"data:text/html,hi", "", "data:text/html,hi"},
        {"", "", "New Tab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        Tab& tab = manager().open(c.url, false, nullptr, std::nullopt, FirstVisit::record, false);
        // Set directly on the tab, so that only displayTitle is tested and not the handling of
        // page reports.
        tab.title = c.title;
        EXPECT_EQ(tab.displayTitle(), c.expected);
    }
}

TEST(WithoutUserInfo, CutsTheUserNameAndPasswordAndNothingElse)
{
    struct Case {
        const char* address;
        const char* expected;
    };
    // The cut runs from the slashes to the last @ before the path, query or fragment, so an @
    // inside the password goes too and one in the path stays. Backslashes count as slashes. Text
    // without a valid scheme and two slashes is left alone, as with mailto or a scheme that starts
    // with a digit.
    const Case cases[] = {
        {"http://ada:secret@h/auth", "http://h/auth"},
        {"https://ada@h/", "https://h/"},
        {"http://ada:secret@[::1]:8080/p?q#f", "http://[::1]:8080/p?q#f"},
        {"HTTP://Ada:Secret@H", "HTTP://H"},
        {"http://ada:se@cret@h/", "http://h/"},
        {"http://@h/", "http://h/"},
        {"http:\\\\ada:secret@h\\p", "http:\\\\h\\p"},
        {"view-source:http://ada:secret@h/", "view-source:http://h/"},
        {"ws://ada:secret@h:81/", "ws://h:81/"},
        {"http://h/?q=a:b@c", "http://h/?q=a:b@c"},
        {"http://h/p@q", "http://h/p@q"},
        {"http://h#a:b@c", "http://h#a:b@c"},
        {"file:///x", "file:///x"},
        {"mailto:ada@h", "mailto:ada@h"},
        {"ada:secret@h", "ada:secret@h"},
        {"1http://ada@h/", "1http://ada@h/"},
        {"not a url @ all", "not a url @ all"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutUserInfo(QString::fromUtf8(c.address)), QString::fromUtf8(c.expected)) << c.address;
}

// The view gets the full address because the engine needs the name and password to sign in. The
// tab, its pin and the history must hold the address without them.
TEST_F(TabManagerTest, AnAddressesCredentialsStayWithTheEngineAlone)
{
    const std::string signedIn = "http://ada:secret@h/auth";
    Tab& tab = openPage(signedIn);
    EXPECT_EQ(view(tab).initialURL, QString::fromStdString(signedIn)) << "the engine signs in with them";
    EXPECT_EQ(tab.url, "http://h/auth");
    PageViewDelegate& page = *view(tab).delegate();
    // The engine goes on reporting the full address, so it has to be cut at every report: at
    // address changes and at commits.
    page.pageDidChangeURL(QString::fromStdString(signedIn));
    page.pageDidChangeTitle("Signed in");
    page.pageDidCommitNavigation(QString::fromStdString(signedIn), VXNavigationTransition::typed);
    manager().pin(tab, std::nullopt);
    page.pageDidChangeURL("http://ada:secret@h/next");

    EXPECT_EQ(tab.url, "http://h/next");
    ASSERT_EQ(manager().pins().size(), 1u);
    // The pin was made before the second address change and follows it, also without the
    // credentials.
    EXPECT_EQ(manager().pins()[0]->url, "http://h/next");
    ASSERT_EQ(history->visits.size(), 1u);
    EXPECT_EQ(history->visits[0].url, "http://h/auth");
    EXPECT_EQ(history->visits[0].title, "Signed in");
    EXPECT_EQ(history->titles, (std::vector<std::pair<std::string, std::string>>{{"http://h/auth", "Signed in"}}));

    // The user's own document stays the user's through a reload.
    Tab& typed =
        manager().open(QString::fromStdString(signedIn), true, nullptr, std::nullopt, FirstVisit::record, true);
    // The engine's address carries credentials, and it must still be recognised as the one the
    // user asked for, both here and after the reload.
    view(typed).delegate()->pageDidCommitNavigation(QString::fromStdString(signedIn), VXNavigationTransition::typed);
    EXPECT_TRUE(typed.userDocument);
    typed.reloadForUser();
    view(typed).delegate()->pageDidCommitNavigation(QString::fromStdString(signedIn), VXNavigationTransition::reload);
    EXPECT_TRUE(typed.userDocument);
}

TEST_F(TabManagerTest, FindResultsKeepTheActiveMatchAndIgnoreLateResults)
{
    Tab& tab = openPage("a");
    PageViewDelegate& page = *view(tab).delegate();
    page.pageDidFindMatches(3, 1, false);
    EXPECT_EQ(tab.find, FindState{}) << "no query: a late result";
    tab.find.query = "x";
    tab.find.isVisible = true;
    struct Step {
        int count;
        int active;
        bool final;
        std::optional<int> matchCount;
        int activeMatch;
    };
    // An active match of 0 or below means the engine named none, so the last known one stays: (3,
    // 0) and (4, -1) both keep 2, and (4, 4) moves it to 4. The count is always taken over.
    const Step steps[] = {{3, 2, false, 3, 2}, {3, 0, true, 3, 2}, {4, -1, true, 4, 2}, {4, 4, true, 4, 4}};
    for (const Step& s : steps) {
        page.pageDidFindMatches(s.count, s.active, s.final);
        EXPECT_EQ(tab.find.matchCount, s.matchCount);
        EXPECT_EQ(tab.find.activeMatch, s.activeMatch);
        EXPECT_EQ(tab.find.isFinal, s.final);
    }
    page.pageDidChangeURL("b");
    // A new address makes the old count and position meaningless, but the bar stays open with its
    // query.
    EXPECT_EQ(tab.find, (FindState{true, "x", std::nullopt, 0, true})) << "results reset, query kept";
}

TEST_F(TabManagerTest, TabIdsComeFromOneCounterAcrossWindows)
{
    // Only looks at the next id without using it up, which is why the first tab below gets exactly
    // this one.
    const TabID first = TabManager::nextID();
    Tab& a = openPage("a");
    Tab& b = openPage("b");
    manager().close(b);
    auto second = makeManager();
    Tab& c = second->open("c", true, nullptr, std::nullopt, FirstVisit::record, false);
    Tab& chat = second->openAgentTab(false);
    EXPECT_EQ(a.id(), first);
    // If the first id is 10, b takes 11 and closes, c in the other window gets 12, the chat 13,
    // and 14 is next.
    EXPECT_EQ(c.id(), first + 2) << "a closed tab's id is not reused";
    EXPECT_EQ(chat.id(), first + 3);
    EXPECT_EQ(TabManager::nextID(), first + 4);
}

TEST_F(TabManagerTest, AdoptedTabsReportToTheirNewWindow)
{
    auto other = makeManager();
    Tab& torn = other->open("t", true, nullptr, std::nullopt, FirstVisit::record, false);
    // Between leaving one strip and joining the other no window holds the tab; this reference
    // keeps it alive.
    std::shared_ptr<Tab> tab = other->tabs()[0];
    other->removeFromStrip(torn, 0);
    openPage("a");
    events.clear();
    manager().adopt(tab);
    // Adopting a tab that is already in the strip does nothing, so the events below appear only
    // once.
    manager().adopt(tab);
    EXPECT_EQ(events, (Strip{"tabs", "activate t"}));
    EXPECT_EQ(tab->manager().get(), &manager());
    // The page still reports through the same tab, which now passes the change on to the window
    // that adopted it.
    view(*tab).delegate()->pageDidChangeTitle("T");
    EXPECT_EQ(events.back(), "update t");
}

TEST_F(TabManagerTest, PermissionRequestsWithoutAWindowAreDeniedAtOnce)
{
    Tab& tab = openPage("a");
    std::vector<bool> decisions;
    view(tab).delegate()->pageRequestsPermissions(1, "https://a", 7, [&](bool allow) { decisions.push_back(allow); });
    // The decision is given before the call returns, and exactly once, so the page is not left
    // waiting for a prompt that cannot be shown.
    EXPECT_EQ(decisions, std::vector<bool>{false});
}

TEST_F(TabManagerTest, ReportsAfterTheTabLeftItsWindowChangeOnlyTheTab)
{
    auto window = makeManager();
    Tab& tab = window->open("a", true, nullptr, std::nullopt, FirstVisit::record, false);
    // Keeps the tab and its page alive after the window is destroyed, which is the state in which
    // late engine reports arrive.
    std::shared_ptr<Tab> kept = window->tabs()[0];
    ScriptedPageView& page = view(tab);
    window.reset();
    settle();
    page.delegate()->pageDidChangeTitle("T");
    EXPECT_EQ(kept->title, "T");
    std::vector<bool> decisions;
    page.delegate()->pageRequestsPermissions(1, "https://a", 7, [&](bool allow) { decisions.push_back(allow); });
    EXPECT_EQ(decisions, std::vector<bool>{false});
    int readies = 0;
    page.delegate()->pagePrepareBeforeFirstNavigation([&] { ++readies; });
    // The page holds its first navigation until ready is called, so it must be called once even
    // with no window left to prepare anything.
    EXPECT_EQ(readies, 1);
    page.delegate()->pageRequestsNewTab("b", true);  // dropped
    page.delegate()->pageDidClose();
}

}  // namespace
}  // namespace tavelin::tabs::test
