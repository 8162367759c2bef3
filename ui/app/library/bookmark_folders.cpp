/*
 * Turns the bookmark tree into a list of folder choices and puts it into a menu or a combo box.
 * all() walks the store into a flat list in which a folder comes right before its descendants;
 * choices() depends on that order to drop whole subtrees by depth alone. Both fill() overloads run
 * these two steps afresh and attach each folder's id as item data, which folderOf() reads back.
 */
#include "ui/app/library/bookmark_folders.h"

#include <functional>

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QStyledItemDelegate>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/menu_text.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library::BookmarkFolders {

namespace {

// Neither a menu nor a box indents its items: one em space per level does.
QString indent(int level)
{
    return QString(level, QChar(0x2003));
}

// Indents the box's list by each item's level; the closed box shows the
// title alone.
class IndentingDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        // The base class has to run first, since it sets option->text from the model. Only this
        // drawing copy is indented, not the item's own text.
        QStyledItemDelegate::initStyleOption(option, index);
        option->text = indent(index.data(levelRole).toInt()) + option->text;
    }
};

QVariant dataOf(const Choice& choice)
{
    // An invalid QVariant marks the top level, so no id value has to be reserved for it.
    return choice.id ? QVariant(static_cast<qlonglong>(*choice.id)) : QVariant();
}

QIcon iconOf(const Choice& choice)
{
    return common::symbolIcon(choice.id ? QStringLiteral("folder") : QStringLiteral("book"));
}

}  // namespace

std::vector<Folder> all(tabs::Profile* profile)
{
    common::checkMainThread("BookmarkFolders::all");
    std::vector<Folder> folders;
    if (!profile)
        return folders;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(std::optional<std::int64_t>, int)> visit = [&](std::optional<std::int64_t> parent, int depth) {
        const auto children = profile->run(
            "listing bookmark folders", [&](bindings::TavelinStore& store) { return store.bookmarkChildren(parent); });
        // Ends this branch only; folders found so far stay and the siblings are still visited.
        if (!children)
            return;
        for (const bindings::FfiBookmark& child : *children) {
            if (child.kind != bindings::FfiBookmarkKind::Folder)
                continue;
            // Added before its children are visited, which gives the order choices() needs.
            folders.push_back(Folder{child.id, QString::fromStdString(child.title), depth});
            visit(child.id, depth + 1);
        }
    };
    visit(std::nullopt, 0);
    return folders;
}

std::vector<Choice> choices(const std::vector<Folder>& folders, const std::set<std::int64_t>& excluding)
{
    std::vector<Choice> made{Choice{std::nullopt, QStringLiteral("Bookmarks"), 0}};
    // Depth of the excluded folder whose descendants are being dropped. With A(0), A1(1), A1a(2),
    // A2(1), B(0) and A excluded it is 0: the next three are deeper and go, B is not and ends the
    // skip.
    std::optional<int> skippingBelow;
    for (const Folder& folder : folders) {
        if (skippingBelow && folder.depth > *skippingBelow)
            continue;
        skippingBelow.reset();
        // An excluded folder's sibling that follows is tested afresh, and
        // may start a skip of its own.
        if (excluding.contains(folder.id)) {
            skippingBelow = folder.depth;
            continue;
        }
        // Depth 0 becomes level 1, below "Bookmarks"; depth 14 gives 15, and depth 19 would give
        // 20 but is held at 15.
        made.push_back(Choice{folder.id, folder.title, std::min(folder.depth + 1, maximumLevel)});
    }
    return made;
}

void fill(QMenu& menu, tabs::Profile* profile, const std::set<std::int64_t>& excluding)
{
    menu.clear();
    for (const Choice& choice : choices(all(profile), excluding)) {
        // Only the title goes through menuItemText(), which keeps an "&" in it from becoming a
        // mnemonic.
        QAction* item = menu.addAction(iconOf(choice), indent(choice.level) + common::menuItemText(choice.title));
        item->setData(dataOf(choice));
        item->setProperty(levelProperty, choice.level);
    }
}

void fill(QComboBox& box, tabs::Profile* profile, const std::set<std::int64_t>& excluding)
{
    box.clear();
    // A box can be filled repeatedly; the check keeps one delegate, owned by the box, instead of
    // adding another each time.
    if (!dynamic_cast<IndentingDelegate*>(box.itemDelegate()))
        box.setItemDelegate(new IndentingDelegate(&box));
    for (const Choice& choice : choices(all(profile), excluding)) {
        box.addItem(iconOf(choice), choice.title, dataOf(choice));
        box.setItemData(box.count() - 1, choice.level, levelRole);
    }
}

std::optional<std::int64_t> folderOf(const QVariant& data)
{
    if (!data.isValid())
        return std::nullopt;
    return data.toLongLong();
}

}  // namespace tavelin::library::BookmarkFolders
