// The sidebar's drag data and drop rules, as tables.

#include "ui/app/shell/sidebar/sidebar_drop.h"

#include <QObject>

#include <gtest/gtest.h>

namespace tavelin::shell {
namespace {

// Runs each text through both parsers, which share the digit rules and differ in range: "3" is a
// good tab id but no index into three pins.
TEST(SidebarDrag, DecimalTextParsesOrIsRefused)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> id;
        std::optional<int> pinOfThree;
    } const cases[] = {
        {"0", 0, 0},
        {"2", 2, 2},
        {"3", 3, std::nullopt},
        {"18446744073709551615", 18446744073709551615ull, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"0x1", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The two twenty-digit rows sit on either side of the limit: the first is the largest
        // 64-bit value and parses, the next is one more and is refused rather than wrapped. The
        // Arabic digit fails because its bytes are not ASCII digits.
        EXPECT_EQ(parseTabID(QByteArrayView(c.text)), c.id);
        EXPECT_EQ(parsePinIndex(QByteArrayView(c.text), 3), c.pinOfThree);
    }
    // With no pins even index 0 is out of range.
    EXPECT_EQ(parsePinIndex("0", 0), std::nullopt);
}

// Two windows' sidebars, each with an outline and a grid; window one has
// tabs 5 (a page) and 6 (a chat) and three pins.
class SidebarDragRead : public ::testing::Test {
protected:
    // Reads `data` as window one's sidebar would. The lookup knows just ids 5 and 6, so any other
    // id counts as a closed tab.
    std::optional<Dragged> read(const QMimeData& data) const
    {
        return readDrag(data, outline, grid, 3, [](std::uint64_t id) -> std::optional<SidebarSectionKind> {
            if (id == 5)
                return SidebarSectionKind::tabs;
            if (id == 6)
                return SidebarSectionKind::chats;
            return std::nullopt;
        });
    }

    // Plain objects are enough in place of widgets, since readDrag only compares the origin's
    // address.
    QObject outline;
    QObject grid;
    QObject otherOutline;
    QObject otherGrid;
};

TEST_F(SidebarDragRead, OnlyThisSidebarsOwnDataForThingsStillThere)
{
    // Builds data of the plain Qt class. Under our format it passes the format check and is
    // refused by the class check after it.
    auto foreign = [](const char* format, const char* text) {
        auto data = std::make_unique<QMimeData>();
        data->setData(QLatin1String(format), text);
        return data;
    };
    struct Case {
        const char* name;
        std::unique_ptr<QMimeData> data;
        std::optional<Dragged> dragged;
    };
    // The refused rows fail at different steps: the lookup for the closed tab, the range for the
    // pin past the end, the parser for "five". The rows with a wrong origin carry ids and indexes
    // that exist here, 5 and 0, so nothing but the origin can be what refuses them.
    Case cases[] = {
        {"page tab", tabDragData(outline, 5), DraggedTab{5, SidebarSectionKind::tabs}},
        {"chat tab", tabDragData(outline, 6), DraggedTab{6, SidebarSectionKind::chats}},
        {"pin", pinDragData(grid, 2), DraggedPin{2}},
        {"tab gone", tabDragData(outline, 7), std::nullopt},
        {"pin index past the pins", pinDragData(grid, 3), std::nullopt},
        {"another window's tab", tabDragData(otherOutline, 5), std::nullopt},
        {"another window's pin", pinDragData(otherGrid, 0), std::nullopt},
        {"a tab claiming to come from the grid", tabDragData(grid, 5), std::nullopt},
        {"a pin claiming to come from the outline", pinDragData(outline, 0), std::nullopt},
        {"our format from elsewhere", foreign(tabDragFormat, "5"), std::nullopt},
        {"plain text", foreign("text/plain", "5"), std::nullopt},
        {"text that does not parse", std::make_unique<SidebarDragData>(outline, tabDragFormat, QByteArray("five")),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(*c.data), c.dragged);
    }
}

TEST_F(SidebarDragRead, DataCarriesOnlyItsOwnFormatAndForgetsAGoneOrigin)
{
    const std::unique_ptr<SidebarDragData> tab = tabDragData(outline, 42);
    // The exact list matters: one more format, such as plain text, would let other programs take
    // the drop.
    EXPECT_EQ(tab->formats(), QStringList{QString::fromLatin1(tabDragFormat)});
    EXPECT_EQ(tab->data(QLatin1String(tabDragFormat)), "42");
    EXPECT_FALSE(tab->hasText());
    // Declared outside the block so that the data outlives the object it came from.
    std::unique_ptr<SidebarDragData> pin;
    {
        QObject gone;
        pin = pinDragData(gone, 1);
        EXPECT_EQ(pin->origin(), &gone);
    }
    // The weak pointer clears itself when `gone` is destroyed. A plain address would dangle and
    // could later match a new object at the same place.
    EXPECT_EQ(pin->origin(), nullptr);
    EXPECT_EQ(pin->formats(), QStringList{QString::fromLatin1(pinDragFormat)});
}

using Kind = OutlineRow::Kind;
// Short names that keep the tables below readable.
constexpr auto chats = SidebarSectionKind::chats;
constexpr auto tabs = SidebarSectionKind::tabs;

// Chats: "New Chat", chats 11 and 12; Tabs: "New Tab", pages 1, 2 and 3.
const OutlineRow primaryRows[] = {
    {Kind::section, chats, 0}, {Kind::action, chats, 0}, {Kind::tab, chats, 11},
    {Kind::tab, chats, 12},    {Kind::section, tabs, 0}, {Kind::action, tabs, 0},
    {Kind::tab, tabs, 1},      {Kind::tab, tabs, 2},     {Kind::tab, tabs, 3},
};
// Indexes into primaryRows, to be changed together with it. Index 7, the row of page 2, has no
// name because no case uses it.
constexpr int chatsRow = 0, newChatRow = 1, chat11Row = 2, chat12Row = 3, tabsRow = 4, newTabRow = 5, page1Row = 6,
              page3Row = 8;

// The dragged things match primaryRows: page 2 is the middle page and chat 12 the last chat, so
// moves both up and down can be tried.
const Dragged page2 = DraggedTab{2, tabs};
const Dragged chat12 = DraggedTab{12, chats};
const Dragged pin0 = DraggedPin{0};

// Takes each proposal through both steps, as the sidebar's drop does: first the place it is moved
// to, then the move made there.
TEST(SidebarOutlineDrop, ProposalsAreRetargetedThenPerformed)
{
    struct Case {
        const char* name;
        Dragged dragged;
        // Its values are the row, the child index and whether the pointer is below the row's
        // middle.
        OutlineProposal proposal;
        std::optional<OutlineDropTarget> target;
        std::optional<OutlineDrop> drop;
    };
    // Expected result for a dragged tab; nullopt means the end of the section.
    const auto move = [](std::optional<std::uint64_t> before) {
        return OutlineDrop{OutlineDrop::Kind::moveTab, before};
    };
    // The same for a pin, where the kind of drop differs but the place is worked out alike.
    const auto place = [](std::optional<std::uint64_t> before) {
        return OutlineDrop{OutlineDrop::Kind::unpinAndPlace, before};
    };
    // With three pages, child 1 is before page 1 and child 4 is the end. The lower half of page 3
    // shows the sum: position 2 plus 2 gives 4, one past the last tab, so no `before`. The row
    // with child index 5 is the one case that gets a target and still fails, because the range is
    // checked only on the drop. The rows are numbered 0 to 8, so 9 is the first index past them.
    const Case cases[] = {
        {"page on the upper half of the first row goes first", page2, {page1Row, -1, false}, {{tabs, 1}}, move(1)},
        {"page on the lower half of the first row goes after it", page2, {page1Row, -1, true}, {{tabs, 2}}, move(2)},
        {"page on the lower half of the last row goes last",
         page2,
         {page3Row, -1, true},
         {{tabs, 4}},
         move(std::nullopt)},
        {"page on the upper half of the last row goes before it", page2, {page3Row, -1, false}, {{tabs, 3}}, move(3)},
        {"page on the New Tab row goes first", page2, {newTabRow, -1, true}, {{tabs, 1}}, move(1)},
        {"page on the Tabs row goes first", page2, {tabsRow, -1, false}, {{tabs, 1}}, move(1)},
        {"page before the New Tab row goes first", page2, {tabsRow, 0, false}, {{tabs, 1}}, move(1)},
        {"page between rows of Tabs stays there", page2, {tabsRow, 3, false}, {{tabs, 3}}, move(3)},
        {"page between rows at the end goes last", page2, {tabsRow, 4, false}, {{tabs, 4}}, move(std::nullopt)},
        {"page past the end of Tabs is refused on drop", page2, {tabsRow, 5, false}, {{tabs, 5}}, std::nullopt},
        {"chat moves within Chats", chat12, {chat11Row, -1, false}, {{chats, 1}}, move(11)},
        {"chat on the New Chat row goes first", chat12, {newChatRow, -1, false}, {{chats, 1}}, move(11)},
        {"chat below the last chat goes last", chat12, {chat12Row, -1, true}, {{chats, 3}}, move(std::nullopt)},
        {"page into Chats is refused", page2, {chat11Row, -1, false}, std::nullopt, std::nullopt},
        {"page on the Chats row is refused", page2, {chatsRow, 1, false}, std::nullopt, std::nullopt},
        {"chat into Tabs is refused", chat12, {page1Row, -1, false}, std::nullopt, std::nullopt},
        {"chat on the New Tab row is refused", chat12, {newTabRow, -1, false}, std::nullopt, std::nullopt},
        {"pin between rows of Tabs is placed there", pin0, {page3Row, -1, false}, {{tabs, 3}}, place(3)},
        {"pin at the end of Tabs is placed last", pin0, {tabsRow, 4, false}, {{tabs, 4}}, place(std::nullopt)},
        {"pin into Chats is refused", pin0, {chat12Row, -1, false}, std::nullopt, std::nullopt},
        {"drop at the top of the tree is refused", page2, {std::nullopt, 2, false}, std::nullopt, std::nullopt},
        {"a row past the outline is refused", page2, {9, -1, false}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<OutlineDropTarget> target = outlineDropTarget(primaryRows, c.dragged, c.proposal);
        EXPECT_EQ(target, c.target);
        // A refused proposal has no target to drop on, so the second step is left out and the
        // case's `drop` is not compared.
        if (target) {
            EXPECT_EQ(outlineDrop(primaryRows, c.dragged, *target), c.drop);
        }
    }
}

// Calls outlineDrop directly with targets it has to refuse by itself, among them child 0, which
// outlineDropTarget does not produce.
TEST(SidebarOutlineDrop, DropsOutsideTheSectionsTabsFail)
{
    struct Case {
        const char* name;
        Dragged dragged;
        OutlineDropTarget target;
    } const cases[] = {
        {"onto the action row", page2, {tabs, 0}}, {"past the end", page2, {tabs, 5}},
        {"a page into Chats", page2, {chats, 1}},  {"a chat into Tabs", chat12, {tabs, 1}},
        {"a pin into Chats", pin0, {chats, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the three wrong-section cases child 1 is a good place in the named section, so the
        // section alone is the reason for the refusal.
        EXPECT_EQ(outlineDrop(primaryRows, c.dragged, c.target), std::nullopt);
    }
}

// Covers the section's first place when its rows are not drawn and when it has no tabs at all.
TEST(SidebarOutlineDrop, ACollapsedOrEmptySectionTakesItsFirstPlace)
{
    // A secondary window without chats, its "Tabs" collapsed: the rows are
    // still listed, the proposal lands on the section row.
    const OutlineRow secondary[] = {{Kind::section, tabs, 0}, {Kind::action, tabs, 0}, {Kind::tab, tabs, 7}};
    // The section's one tab is also the one dragged, so the move below puts tab 7 before itself.
    const Dragged page7 = DraggedTab{7, tabs};
    // A drop onto row 0 itself: child index -1 is below 2 and becomes 1.
    const std::optional<OutlineDropTarget> target = outlineDropTarget(secondary, page7, {0, -1, false});
    // Stops here on a missing target, which the next line would dereference.
    ASSERT_EQ(target, (OutlineDropTarget{tabs, 1}));
    EXPECT_EQ(outlineDrop(secondary, page7, *target), (OutlineDrop{OutlineDrop::Kind::moveTab, 7}));

    const OutlineRow empty[] = {{Kind::section, tabs, 0}, {Kind::action, tabs, 0}};
    // With no tabs the range is 1 to 1. Child 1 names no tab, so the pin goes to the end; child 2
    // is already past it.
    EXPECT_EQ(outlineDrop(empty, pin0, {tabs, 1}), (OutlineDrop{OutlineDrop::Kind::unpinAndPlace, std::nullopt}));
    EXPECT_EQ(outlineDrop(empty, pin0, {tabs, 2}), std::nullopt);
}

// One case for each outcome: a pin is moved whatever its index, while for a tab the section
// decides.
TEST(SidebarGridDrop, PinsMoveAndPageTabsArePinnedButChatsAreRefused)
{
    EXPECT_EQ(gridDrop(pin0), GridDrop::movePin);
    EXPECT_EQ(gridDrop(page2), GridDrop::pinTab);
    EXPECT_EQ(gridDrop(chat12), std::nullopt);
}

}  // namespace
}  // namespace tavelin::shell
