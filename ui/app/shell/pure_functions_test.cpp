// Tables for the decisions the window's widgets show: find status, address
// content, page titles, tint, search addresses, tab cycling and menu
// validation.

#include <gtest/gtest.h>

#include "ui/app/shell/address/address_content.h"
#include "ui/app/shell/address/omnibox.h"
#include "ui/app/shell/find_status.h"
#include "ui/app/shell/tint.h"
#include "ui/app/shell/window_commands.h"

namespace tavelin::shell {
namespace {

// The rows fix which input wins in findStatus. An unknown count gives empty text whatever else is
// set; with a count of 0, "Not found" waits until the result is final; with matches, finality
// makes no difference to the form of the text.
TEST(FindStatusTest, ReadsCountActiveMatchAndFinality)
{
    struct Case {
        const char* name;
        // std::nullopt is kept apart from 0: a final state with an unknown count still shows
        // nothing, while a final 0 reads "Not found".
        std::optional<int> count;
        // Counted from 1, so 3 is printed as it stands in "3 of 5". At 0 or -1 no match is active
        // and the text falls back to the plain count, "5 matches".
        int active;
        bool final;
        const char* status;
    } const cases[] = {
        {"unknown count", std::nullopt, 0, false, ""},
        {"unknown count, final", std::nullopt, 3, true, ""},
        {"no match yet", 0, 0, false, ""},
        {"no match, final", 0, 0, true, "Not found"},
        {"negative count", -1, 0, true, "Not found"},
        {"one match, none active", 1, 0, false, "1 match"},
        {"five matches, none active", 5, 0, true, "5 matches"},
        {"five matches, active below one", 5, -1, true, "5 matches"},
        {"third of five", 5, 3, false, "3 of 5"},
        {"one of one", 1, 1, true, "1 of 1"},
    };
    for (const Case& c : cases) {
        // The rows share one expectation, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.name);
        FindState state;
        state.query = QStringLiteral("x");
        state.matchCount = c.count;
        state.activeMatch = c.active;
        state.isFinal = c.final;
        EXPECT_EQ(findStatus(state), QString::fromUtf8(c.status));
    }
}

// A piece at either end of the title goes when it names the site, compared without case or spaces:
// "Ac Me" matches acme.com, and "Acme" matches docs.acme.org behind its subdomain. Separators
// between the kept pieces survive, as in "Install guide | Docs". "A - B - A" stays whole because
// neither end matches other.org.
TEST(PageTitleTest, DropsTheSiteNameAroundTheTitle)
{
    struct Case {
        const char* title;
        const char* host;
        // Empty when the title says no more than the host does, as with "ACME" or "acme.org" on
        // acme.org. With an empty host there is nothing to match, so "Title" is kept.
        const char* shown;
    } const cases[] = {
        {"Acme - Install guide", "docs.acme.org", "Install guide"},
        {"Install guide | Docs | Acme", "acme.org", "Install guide | Docs"},
        {"ACME", "acme.org", ""},
        {"acme.org", "acme.org", ""},
        {"Acme \u00b7 Acme", "acme.org", ""},
        {"", "acme.org", ""},
        {"News \u2014 Today \u2013 Acme", "news.acme.org", "News \u2014 Today"},
        {"Ac Me | Pricing", "acme.com", "Pricing"},
        {"Pricing", "acme.com", "Pricing"},
        {"  Pricing  |  Acme ", "acme.com", "Pricing"},
        {"A - B - A", "other.org", "A - B - A"},
        // Cut where the kept piece stands, not where its text last occurs.
        {"Shop | Shopify", "shopify.com", "Shop"},
        {"Welcome", "localhost", "Welcome"},
        {"Localhost", "localhost", ""},
        {"Title", "", "Title"},
        {"", "", ""},
        {"x - - y", "acme.org", "x - - y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The rows hold separators outside ASCII, such as the middle dot and the dashes, so the
        // strings have to be decoded as UTF-8.
        EXPECT_EQ(pageTitle(QString::fromUtf8(c.title), QString::fromUtf8(c.host)), QString::fromUtf8(c.shown));
    }
}

TEST(AddressContentTest, ShowsChatsPagesAndAddressesWithoutHost)
{
    struct Case {
        const char* name;
        NavigationState state;
        // A field that a row leaves out is still compared, against the default in AddressContent.
        // The chat row, for example, sets loading but names no spinning, so it expects the default
        // there. Changing a default in that struct therefore changes what these rows demand.
        AddressContent content;
    };
    const Case cases[] = {
        {"chat",
         {.url = "https://a.test/", .title = "ignored", .chatTitle = QStringLiteral("Plan a trip"), .loading = true},
         {.domain = "Plan a trip",
          .symbol = "bubble.left",
          .symbolDescription = "Chat",
          .domainInForeground = true,
          .toolTip = "https://a.test/",
          .accessibleName = "Chat: Plan a trip"}},
        {"secure page, www. dropped",
         {.url = "https://www.acme.org/guide", .title = "Install guide | Acme", .secure = true},
         {.domain = "acme.org",
          .title = "Install guide",
          .symbol = "lock.fill",
          .symbolDescription = "Secure connection",
          .domainInForeground = true,
          .dividerHidden = false,
          .toolTip = "https://www.acme.org/guide",
          .accessibleName = "Address: https://www.acme.org/guide"}},
        {"insecure page loading",
         {.url = "http://127.0.0.1:8080/b.html", .title = "", .loading = true},
         {.domain = "127.0.0.1",
          .symbol = "exclamationmark.triangle",
          .symbolDescription = "Not secure",
          .domainInForeground = true,
          .spinning = true,
          .toolTip = "http://127.0.0.1:8080/b.html",
          .accessibleName = "Address: http://127.0.0.1:8080/b.html"}},
        {"a www. label only at the start",
         {.url = "https://wwwx.test/", .title = "T"},
         {.domain = "wwwx.test",
          .title = "T",
          .symbol = "exclamationmark.triangle",
          .symbolDescription = "Not secure",
          .domainInForeground = true,
          .dividerHidden = false,
          .toolTip = "https://wwwx.test/",
          .accessibleName = "Address: https://wwwx.test/"}},
        {"data address",
         {.url = "data:text/html,b", .title = "b"},
         {.domain = "data:text/html,b",
          .symbol = "magnifyingglass",
          .symbolDescription = "Search",
          .domainInForeground = true,
          .toolTip = "data:text/html,b",
          .accessibleName = "Address: data:text/html,b"}},
        {"text that is no address",
         {.url = "not a url", .loading = true},
         {.domain = "not a url",
          .symbol = "magnifyingglass",
          .symbolDescription = "Search",
          .domainInForeground = true,
          .spinning = true,
          .toolTip = "not a url",
          .accessibleName = "Address: not a url"}},
        {"empty",
         {},
         {.domain = "Search or enter address",
          .symbol = "magnifyingglass",
          .symbolDescription = "Search",
          .accessibleName = "Address and search"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are compared one by one so that a failure names the field. A field added to
        // AddressContent goes unchecked until it gets a line below.
        const AddressContent got = addressContent(c.state);
        EXPECT_EQ(got.domain, c.content.domain);
        EXPECT_EQ(got.title, c.content.title);
        EXPECT_EQ(got.symbol, c.content.symbol);
        EXPECT_EQ(got.symbolDescription, c.content.symbolDescription);
        EXPECT_EQ(got.domainInForeground, c.content.domainInForeground);
        EXPECT_EQ(got.dividerHidden, c.content.dividerHidden);
        EXPECT_EQ(got.spinning, c.content.spinning);
        EXPECT_EQ(got.toolTip, c.content.toolTip);
        EXPECT_EQ(got.accessibleName, c.content.accessibleName);
    }
}

// First the luminance of single colours, then the look chosen from a luminance, then tintLook,
// which joins the two and passes on the absence of a tint.
TEST(TintTest, LuminanceAndTheLookItGives)
{
    EXPECT_DOUBLE_EQ(luminance(Qt::white), 1.0);
    EXPECT_DOUBLE_EQ(luminance(Qt::black), 0.0);
    // A full channel linearises to 1 and the other two to 0, so the result is that channel's
    // weight alone.
    EXPECT_NEAR(luminance(QColor(255, 0, 0)), 0.2126, 1e-9);
    EXPECT_NEAR(luminance(QColor(0, 255, 0)), 0.7152, 1e-9);
    // sRGB 0.5 grey, linearised.
    EXPECT_NEAR(luminance(QColor::fromRgbF(0.5, 0.5, 0.5)), 0.21404, 1e-5);
    // 0.04 lies below the point where the sRGB curve turns from a straight line into a power, so
    // it is only divided by 12.92, giving about 0.0031. The channels are equal and the weights add
    // up to 1, so a grey's luminance is that of one channel. The tolerance leaves room for
    // QColor's 16-bit channels.
    EXPECT_NEAR(luminance(QColor::fromRgbF(0.04, 0.04, 0.04)), 0.04 / 12.92, 1e-6);
    // A colour held as HSV has to give the same answer as its RGB form, here white.
    EXPECT_NEAR(luminance(QColor::fromHsv(0, 0, 255)), 1.0, 1e-9);
    // A default QColor is invalid and its channels read 0, which would come out as black. It has
    // to count as white, and so gets the light look.
    EXPECT_DOUBLE_EQ(luminance(QColor()), 1.0);

    struct Case {
        double luminance;
        // The limit itself belongs to the dark side: 0.4 is dark and 0.4000001 is not.
        bool dark;
    } const cases[] = {{1.0, false}, {0.4000001, false}, {0.4, true}, {0.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.luminance);
        const TintLook look = tintLookFor(c.luminance);
        EXPECT_EQ(look.dark, c.dark);
        // The mask drops the alpha byte, so the colour is compared here and its opacity on the
        // next line. A dark tint takes white text, a light one black.
        EXPECT_EQ(look.foreground.rgb() & 0xffffff, c.dark ? 0xffffffu : 0x000000u);
        EXPECT_NEAR(look.foreground.alphaF(), c.dark ? 0.92 : 0.85, 0.01);
        // The secondary colour differs from the foreground in opacity only.
        EXPECT_EQ(look.secondary.rgb() & 0xffffff, look.foreground.rgb() & 0xffffff);
        EXPECT_NEAR(look.secondary.alphaF(), 0.6, 0.01);
    }
    // No tint gives no look at all, rather than a light one; callers must test the result before
    // reading it.
    EXPECT_FALSE(tintLook(std::nullopt));
    EXPECT_TRUE(tintLook(QColor(Qt::white))->dark == false);
    EXPECT_TRUE(tintLook(QColor(Qt::black))->dark);
}

TEST(OmniboxTest, SearchURLEncodesWhatWouldChangeTheQuery)
{
    struct Case {
        const char* query;
        const char* encoded;
    } const cases[] = {
        {"a&b=c d", "a%26b%3Dc%20d"},
        {"1+1?#", "1%2B1%3F%23"},
        {"it's a/b:c@d", "it's%20a/b:c@d"},
        {"!$()*,;-._~", "!$()*,;-._~"},
        {"caf\u00e9 \u2603", "caf%C3%A9%20%E2%98%83"},
        {"100%", "100%25"},
        {"<\"x\">", "%3C%22x%22%3E"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Without a second argument the search goes to the default prefix.
        EXPECT_EQ(Omnibox::searchURL(QString::fromUtf8(c.query)),
                  QStringLiteral("https://duckduckgo.com/?q=") + QString::fromLatin1(c.encoded));
    }
    // A given prefix replaces the default and is used as it stands, with the encoded text appended
    // to it.
    EXPECT_EQ(Omnibox::searchURL(QStringLiteral("a b"), QStringLiteral("http://127.0.0.1:9/s?k=")),
              QStringLiteral("http://127.0.0.1:9/s?k=a%20b"));
}

// Typed text becomes an address, a search or nothing. A bare host gets https and is lower-cased,
// while the numeric local address gets http. A leading "?" forces a search, so "? example.com" is
// searched for although "example.com" alone would load; a "?" with only spaces after it gives
// nothing.
TEST(OmniboxTest, AddressToLoadGoesThroughTheCore)
{
    // The search rows below spell this prefix out again, so both places must change together.
    const QString prefix = QStringLiteral("http://127.0.0.1:9/search?q=");
    struct Case {
        const char* typed;
        // std::nullopt means there is nothing to load, which the comparison keeps apart from an
        // empty string.
        std::optional<QString> loaded;
    } const cases[] = {
        {"   ", std::nullopt},
        {"?  ", std::nullopt},
        {"127.0.0.1:8080/b.html", QStringLiteral("http://127.0.0.1:8080/b.html")},
        {"Example.COM", QStringLiteral("https://example.com/")},
        {"hello world", QStringLiteral("http://127.0.0.1:9/search?q=hello%20world")},
        {"? example.com", QStringLiteral("http://127.0.0.1:9/search?q=example.com")},
        {"data:text/html,b", QStringLiteral("data:text/html,b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(Omnibox::addressToLoad(QString::fromUtf8(c.typed), prefix), c.loaded);
    }
}

// Without an active tab, or with one out of range such as 7 of 3, cycling counts from index 0: +1
// gives 1 and -1 gives 2. The result is brought back into range for steps larger than the count as
// well: 0 - 7 leaves a remainder of -1 by 3, and adding 3 gives 2. No tabs gives no index.
TEST(WindowCommandsTest, TabCyclingWrapsAtBothEnds)
{
    struct Case {
        int count;
        std::optional<int> active;
        int delta;
        std::optional<int> selected;
    } const cases[] = {
        {0, std::nullopt, 1, std::nullopt},
        {0, std::nullopt, -1, std::nullopt},
        {1, 0, 1, 0},
        {1, 0, -1, 0},
        {3, 0, -1, 2},
        {3, 2, 1, 0},
        {3, 1, 1, 2},
        {3, 1, -1, 0},
        {3, std::nullopt, 1, 1},
        {3, std::nullopt, -1, 2},
        {3, 7, 1, 1},
        {3, 0, -7, 2},
    };
    for (const Case& c : cases) {
        // The -1 only stands for "no active tab" in the failure message; the call gets the
        // optional itself.
        SCOPED_TRACE(testing::Message() << c.count << " tabs, active " << c.active.value_or(-1) << ", by " << c.delta);
        EXPECT_EQ(cycledTabIndex(c.count, c.active, c.delta), c.selected);
    }
}

// Tags 1 to 8 count from 1, so tag 3 gives index 2, and a tag beyond the count gives nothing. Tag
// 9 is the last tab whatever the count: index 2 of three, 0 of one, nothing when there are none.
// Tags below 1 are refused.
TEST(WindowCommandsTest, TabNumbersSelectUpToEightAndTheLast)
{
    struct Case {
        int tag;
        int count;
        std::optional<int> index;
    } const cases[] = {
        {1, 0, std::nullopt},
        {9, 0, std::nullopt},
        {1, 3, 0},
        {3, 3, 2},
        {4, 3, std::nullopt},
        {9, 3, 2},
        {9, 1, 0},
        {8, 8, 7},
        {0, 3, std::nullopt},
        {-1, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " of " << c.count);
        EXPECT_EQ(tabIndexForNumber(c.tag, c.count), c.index);
    }
}

// Whether a command is enabled follows from the action, the tag and the snapshot alone, so the
// rows need no window.
TEST(WindowCommandsTest, ValidationReadsTheWindowSnapshot)
{
    const ActiveTabSnapshot page{.page = true, .hasEngineView = true, .urlEmpty = false};
    const ActiveTabSnapshot chat{.page = false, .hasEngineView = false, .urlEmpty = true};
    // One snapshot serves three commands: back is enabled, forward is not, and stop is enabled
    // because the page is loading.
    const ActiveTabSnapshot history{.page = true,
                                    .hasEngineView = true,
                                    .urlEmpty = false,
                                    .canGoBack = true,
                                    .canGoForward = false,
                                    .loading = true};
    // This snapshot and blankPage each differ from page in a single flag, so a row that uses one
    // pins that condition: reload needs the engine view, and asking needs an address.
    const ActiveTabSnapshot viewGone{.page = true, .hasEngineView = false, .urlEmpty = false};
    const ActiveTabSnapshot blankPage{.page = true, .hasEngineView = true, .urlEmpty = true};
    struct Case {
        const char* name;
        MenuAction action;
        // Only selectTabByNumber rows give a tag that matters; the others pass 0.
        int tag;
        WindowSnapshot window;
        bool enabled;
    };
    using enum MenuAction;
    // Next tab is disabled with one tab, although cycledTabIndex would return that same tab. An
    // empty window still allows a new tab, closing and downloads.
    const Case cases[] = {
        {"back without history", goBack, 0, {.tabCount = 1, .activeTab = page}, false},
        {"back with history", goBack, 0, {.tabCount = 1, .activeTab = history}, true},
        {"forward without history", goForward, 0, {.tabCount = 1, .activeTab = history}, false},
        {"back without an active tab", goBack, 0, {.tabCount = 2}, false},
        {"reload a page", reloadPage, 0, {.tabCount = 1, .activeTab = page}, true},
        {"reload a chat", reloadPage, 0, {.tabCount = 1, .activeTab = chat}, false},
        {"reload a page whose view is gone", reloadPage, 0, {.tabCount = 1, .activeTab = viewGone}, false},
        {"find in a page", showFindBar, 0, {.tabCount = 1, .activeTab = page}, true},
        {"find next in a chat", findNext, 0, {.tabCount = 1, .activeTab = chat}, false},
        {"find previous without a tab", findPrevious, 0, {}, false},
        {"stop while loading", stopLoading, 0, {.tabCount = 1, .activeTab = history}, true},
        {"stop when loaded", stopLoading, 0, {.tabCount = 1, .activeTab = page}, false},
        {"tab 3 of 3", selectTabByNumber, 3, {.tabCount = 3, .activeTab = page}, true},
        {"tab 4 of 3", selectTabByNumber, 4, {.tabCount = 3, .activeTab = page}, false},
        {"last tab of 1", selectTabByNumber, 9, {.tabCount = 1, .activeTab = page}, true},
        {"last tab of none", selectTabByNumber, 9, {}, false},
        {"next tab of 1", selectNextTab, 0, {.tabCount = 1, .activeTab = page}, false},
        {"previous tab of 2", selectPreviousTab, 0, {.tabCount = 2, .activeTab = page}, true},
        {"ask in the primary", askAboutPage, 0, {.primary = true, .tabCount = 1, .activeTab = page}, true},
        {"ask in a secondary", askAboutPage, 0, {.primary = false, .tabCount = 1, .activeTab = page}, false},
        {"ask about a chat", askAboutPage, 0, {.primary = true, .tabCount = 1, .activeTab = chat}, false},
        {"ask about a blank page", askAboutPage, 0, {.primary = true, .tabCount = 1, .activeTab = blankPage}, false},
        {"ask without a tab", askAboutPage, 0, {.primary = true}, false},
        {"new tab always", newTab, 0, {}, true},
        {"close tab without tabs", closeTab, 0, {}, true},
        {"downloads always", toggleDownloads, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MenuItemState state = validateWindowCommand(c.action, c.tag, c.window);
        EXPECT_EQ(state.enabled, c.enabled);
        // None of the actions in this table renames its menu item; an unset title leaves the
        // item's text alone.
        EXPECT_FALSE(state.title);
    }
}

// The title names what choosing the item would do, so a collapsed panel gives "Show". The
// snapshots have no tabs, which shows that the item is enabled without one.
TEST(WindowCommandsTest, TheChatPanelItemIsRetitledFromThePanel)
{
    EXPECT_EQ(validateWindowCommand(MenuAction::toggleAgentPane, 0, {.agentPanelCollapsed = true}),
              (MenuItemState{true, QStringLiteral("Show Chat Panel")}));
    EXPECT_EQ(validateWindowCommand(MenuAction::toggleAgentPane, 0, {.agentPanelCollapsed = false}),
              (MenuItemState{true, QStringLiteral("Hide Chat Panel")}));
}

}  // namespace
}  // namespace tavelin::shell
