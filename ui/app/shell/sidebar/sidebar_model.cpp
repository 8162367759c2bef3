/*
 * Presents a window's tabs to a Qt view as a two-level tree. reload() takes weak references from
 * the tab manager into sections_, and the other methods read that snapshot, so row counts hold
 * still between resets even when a tab dies. Titles, icons and states are read from the live tab
 * when asked for, which is why refresh() is enough when only a tab's look changed. An index
 * carries no pointer: its internal id names its section, and sectionOf() and tabAt() turn it back
 * into data.
 */
#include "ui/app/shell/sidebar/sidebar_model.h"

#include <algorithm>

#include <QImage>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/favicon_loader.h"
#include "ui/app/tabs/tab_chat.h"
#include "ui/app/tabs/tab_manager.h"

namespace tavelin::shell {

namespace {

// Section rows carry this internal id; a section's children carry 1 + the
// section's position.
constexpr quintptr topLevel = 0;

struct SectionText {
    const char* title;
    const char* action;
    const char* symbol;
};

SectionText textOf(SidebarSectionKind kind)
{
    if (kind == SidebarSectionKind::chats)
        return {"Chats", "New Chat", "square.and.pencil"};
    return {"Tabs", "New Tab", "plus"};
}

// A pin without a tab holds null, which matches no tab's address.
bool shownByPin(const tabs::TabManager& manager, const tabs::Tab& tab)
{
    return std::any_of(manager.pins().begin(), manager.pins().end(),
                       [&](const auto& pin) { return pin->tab.get() == &tab; });
}

}  // namespace

// A row without data, such as that of a tab that has died, converts to 0 and so reads as the kind
// with that value.
OutlineRow::Kind kindOf(const QModelIndex& index)
{
    return static_cast<OutlineRow::Kind>(index.data(SidebarModel::kindRole).toInt());
}

SidebarSectionKind sectionFor(const tabs::Tab& tab)
{
    return tab.chat() ? SidebarSectionKind::chats : SidebarSectionKind::tabs;
}

namespace {

bool isRunning(const tabs::Tab& tab)
{
    return tab.chat() && tab.chat()->isRunning();
}

}  // namespace

// Builds the label from parts: a running chat titled "Plan" that an agent opened reads "Chat:
// Plan, working, opened by agent". Agent activity is mentioned only for a tab with an owner.
QString tabAccessibleLabel(const tabs::Tab& tab)
{
    QString label;
    if (tab.chat()) {
        label = QStringLiteral("Chat: ") + tab.displayTitle();
        if (isRunning(tab))
            label += QStringLiteral(", working");
    } else {
        label = tab.displayTitle();
    }
    if (tab.owner)
        label += tab.agentActive ? QStringLiteral(", opened by agent, agent working here")
                                 : QStringLiteral(", opened by agent");
    return label;
}

SidebarModel::SidebarModel(tabs::TabManager& manager, bool showsChats, const tabs::FaviconLoader& favicons,
                           QObject* parent)
    : QAbstractItemModel(parent), manager_(manager), showsChats_(showsChats), favicons_(favicons)
{
    common::checkMainThread("SidebarModel");
    // The sections and their order are fixed here, because internal ids are made from their
    // positions. They hold no tabs until the first reload().
    if (showsChats_)
        sections_.push_back({SidebarSectionKind::chats, {}});
    sections_.push_back({SidebarSectionKind::tabs, {}});
}

SidebarModel::~SidebarModel() = default;

void SidebarModel::reload()
{
    common::checkMainThread("SidebarModel::reload");
    // A full reset invalidates the indexes held outside, so a view loses its selection and folding
    // and needs them set again.
    beginResetModel();
    for (Section& section : sections_) {
        section.tabs.clear();
        for (const auto& tab : manager_.tabs())
            if (sectionFor(*tab) == section.kind && !shownByPin(manager_, *tab))
                section.tabs.push_back(tab);
    }
    endResetModel();
}

void SidebarModel::refresh(const tabs::Tab& tab)
{
    common::checkMainThread("SidebarModel::refresh");
    // A tab that a pin shows, or one opened since the last reload(), has no row, and nothing is
    // emitted for it.
    const QModelIndex row = indexOf(tab);
    if (row.isValid())
        emit dataChanged(row, row);
}

QModelIndex SidebarModel::sectionIndex(SidebarSectionKind kind) const
{
    for (std::size_t i = 0; i < sections_.size(); ++i)
        if (sections_[i].kind == kind)
            return createIndex(static_cast<int>(i), 0, topLevel);
    return {};
}

QModelIndex SidebarModel::indexOf(const tabs::Tab& tab) const
{
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        const auto& tabs = sections_[s].tabs;
        // Row 0 is the action row, so tab k sits at row k + 1. With chats shown, the third page
        // tab has s = 1 and k = 2: row 3, internal id 2. A dead tab locks to null and matches
        // nothing.
        for (std::size_t k = 0; k < tabs.size(); ++k)
            if (tabs[k].lock().get() == &tab)
                return createIndex(static_cast<int>(k + 1), 0, static_cast<quintptr>(s + 1));
    }
    return {};
}

std::shared_ptr<tabs::Tab> SidebarModel::tabAt(const QModelIndex& index) const
{
    // Section and action rows are ruled out first, since row() - 1 is a place in the tab list only
    // from row 1 on.
    const Section* section = sectionOf(index);
    if (!section || index.internalId() == topLevel || index.row() == 0)
        return nullptr;
    return section->tabs[static_cast<std::size_t>(index.row() - 1)].lock();
}

std::vector<std::shared_ptr<tabs::Tab>> SidebarModel::tabsIn(SidebarSectionKind kind) const
{
    std::vector<std::shared_ptr<tabs::Tab>> found;
    for (const Section& section : sections_)
        if (section.kind == kind)
            for (const auto& tab : section.tabs)
                if (auto live = tab.lock())
                    found.push_back(std::move(live));
    return found;
}

std::vector<OutlineRow> SidebarModel::rows() const
{
    std::vector<OutlineRow> rows;
    for (const Section& section : sections_) {
        rows.push_back({OutlineRow::Kind::section, section.kind, 0});
        rows.push_back({OutlineRow::Kind::action, section.kind, 0});
        for (const auto& tab : section.tabs) {
            const auto live = tab.lock();
            // A dead tab keeps its row, with id 0, so that positions here agree with flatRow().
            rows.push_back({OutlineRow::Kind::tab, section.kind, live ? live->id() : 0});
        }
    }
    return rows;
}

int SidebarModel::flatRow(const QModelIndex& index) const
{
    const Section* section = sectionOf(index);
    if (!section)
        return -1;
    // Each earlier section takes its heading, its action row and its tabs. After a Chats section
    // of 3 tabs, the Tabs heading is at 5, "New Tab" at 6 and the first page tab at 7.
    int row = 0;
    for (const Section& before : sections_) {
        if (&before == section)
            break;
        row += 2 + static_cast<int>(before.tabs.size());
    }
    return index.internalId() == topLevel ? row : row + 1 + index.row();
}

const SidebarModel::Section* SidebarModel::sectionOf(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    // A section row's own row is its position; a child's is its internal id less 1, so id 2 means
    // the section at position 1.
    const std::size_t position = index.internalId() == topLevel ? static_cast<std::size_t>(index.row())
                                                                : index.internalId() - 1;
    return position < sections_.size() ? &sections_[position] : nullptr;
}

QModelIndex SidebarModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0 || row >= rowCount(parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, 0, topLevel);
    return createIndex(row, 0, static_cast<quintptr>(parent.row() + 1));
}

QModelIndex SidebarModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == topLevel)
        return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, topLevel);
}

int SidebarModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(sections_.size());
    // Only section rows have children; the 1 below counts the action row, so a section without
    // tabs still has one child.
    if (parent.internalId() != topLevel || parent.column() != 0)
        return 0;
    const Section* section = sectionOf(parent);
    return section ? 1 + static_cast<int>(section->tabs.size()) : 0;
}

int SidebarModel::columnCount(const QModelIndex&) const
{
    return 1;
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const
{
    if (!sectionOf(index))
        return Qt::NoItemFlags;
    // Headings and action rows take drops but cannot be selected, a rule the outline's
    // moveCursor() and selectionCommand() lean on.
    if (index.internalId() == topLevel)
        return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
    if (index.row() == 0)
        return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled | Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled |
           Qt::ItemNeverHasChildren;
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const
{
    const Section* section = sectionOf(index);
    if (!section)
        return {};
    // Answered before the tab is looked up, so a row whose tab has died still tells its section.
    if (role == sectionRole)
        return QVariant::fromValue(static_cast<int>(section->kind));
    if (index.internalId() == topLevel)
        return sectionData(*section, role);
    if (index.row() == 0)
        return actionData(*section, role);
    const auto tab = tabAt(index);
    return tab ? tabData(*section, *tab, role) : QVariant();
}

QVariant SidebarModel::sectionData(const Section& section, int role) const
{
    switch (role) {
    case kindRole:
        return static_cast<int>(OutlineRow::Kind::section);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromLatin1(textOf(section.kind).title);
    // An empty value reads as false, so asking a heading for its activity dot gives none.
    default:
        return {};
    }
}

QVariant SidebarModel::actionData(const Section& section, int role) const
{
    switch (role) {
    case kindRole:
        return static_cast<int>(OutlineRow::Kind::action);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromLatin1(textOf(section.kind).action);
    case symbolRole:
        return QString::fromLatin1(textOf(section.kind).symbol);
    case iconOpacityRole:
        return 1.0;
    default:
        return {};
    }
}

QVariant SidebarModel::tabData(const Section&, const tabs::Tab& tab, int role) const
{
    const bool chat = tab.chat() != nullptr;
    switch (role) {
    case kindRole:
        return static_cast<int>(OutlineRow::Kind::tab);
    case tabIDRole:
        return QVariant::fromValue<qulonglong>(tab.id());
    case Qt::DisplayRole:
        return tab.displayTitle();
    case Qt::AccessibleTextRole:
        return tabAccessibleLabel(tab);
    case symbolRole:
        if (chat)
            return QStringLiteral("bubble.left");
        // Empty just when faviconRole has an image to give, so a page row shows either its favicon
        // or the globe.
        return tab.faviconURL && favicons_.favicon(*tab.faviconURL) ? QString() : QStringLiteral("globe");
    case faviconRole:
        if (!chat && tab.faviconURL)
            if (const std::optional<QImage> favicon = favicons_.favicon(*tab.faviconURL))
                return *favicon;
        return {};
    case iconOpacityRole:
        return !chat && tab.isLoading ? 0.45 : 1.0;
    case markerRole:
        return !chat && tab.owner.has_value();
    case dotRole:
        return chat ? isRunning(tab) : tab.agentActive;
    case closeButtonRole:
        return true;
    default:
        return {};
    }
}

}  // namespace tavelin::shell
