/*
 * Presents stored bookmarks to a Qt view as a tree of nodes, reading a folder only when the view
 * first asks about it. reset builds the top level; index and rowCount reach deeper levels through
 * childrenOf, which calls listChildren_ once per folder and keeps the answer in the node. An index
 * carries a raw Node pointer, so parent and data need no search, but a reset frees the nodes and
 * ends the life of earlier indexes and pointers. setData changes no node: it passes the text to
 * edit_, and the new text shows only after a later reset.
 */
#include "ui/app/library/bookmark_tree_model.h"

#include <functional>
#include <utility>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/library/text_cell.h"

namespace tavelin::library {

namespace {

// Builds one level of the tree without its children. The nodes sit behind unique_ptr, so their
// addresses stay put when the vector holding them moves.
std::vector<std::unique_ptr<BookmarkTreeModel::Node>> nodes(const std::vector<bindings::FfiBookmark>& bookmarks,
                                                            BookmarkTreeModel::Node* parent)
{
    std::vector<std::unique_ptr<BookmarkTreeModel::Node>> made;
    made.reserve(bookmarks.size());
    for (const bindings::FfiBookmark& bookmark : bookmarks) {
        auto node = std::make_unique<BookmarkTreeModel::Node>();
        node->bookmark = bookmark;
        node->parent = parent;
        // The size before the push is the node's own position, so the third bookmark gets row 2.
        // indexOf depends on it.
        node->row = static_cast<int>(made.size());
        made.push_back(std::move(node));
    }
    return made;
}

}  // namespace

// listChildren must be callable, because childrenOf calls it unchecked; an empty edit only makes
// setData refuse.
BookmarkTreeModel::BookmarkTreeModel(ListChildren listChildren, Edit edit, QObject* parent)
    : QAbstractItemModel(parent), listChildren_(std::move(listChildren)), edit_(std::move(edit))
{
    common::checkMainThread("BookmarkTreeModel");
}

BookmarkTreeModel::~BookmarkTreeModel() = default;

void BookmarkTreeModel::reset(const std::vector<bindings::FfiBookmark>& roots, bool flat)
{
    // Old nodes are freed and flat_ changes between the begin and end calls, which tell views not
    // to use indexes they took earlier.
    beginResetModel();
    roots_ = nodes(roots, nullptr);
    flat_ = flat;
    endResetModel();
}

BookmarkTreeModel::Node* BookmarkTreeModel::nodeOf(const QModelIndex& index)
{
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

QModelIndex BookmarkTreeModel::indexOf(const Node& node, int column) const
{
    return createIndex(node.row, column, const_cast<Node*>(&node));
}

// Folders not read yet are not read here, so a bookmark inside one gives null even though it is
// stored.
BookmarkTreeModel::Node* BookmarkTreeModel::find(std::int64_t id) const
{
    std::function<Node*(const std::vector<std::unique_ptr<Node>>&)> search =
        [&](const std::vector<std::unique_ptr<Node>>& level) -> Node* {
        for (const auto& node : level) {
            if (node->bookmark.id == id)
                return node.get();
            if (node->children)
                if (Node* found = search(*node->children))
                    return found;
        }
        return nullptr;
    };
    return search(roots_);
}

// A bookmark, or a folder while flat, gets an empty list without a read. An empty answer is kept
// like a full one, so the folder is not asked again before the next reset.
const std::vector<std::unique_ptr<BookmarkTreeModel::Node>>& BookmarkTreeModel::childrenOf(Node* parent) const
{
    if (!parent)
        return roots_;
    if (!parent->children) {
        // Read once, on the view's first question; the view has seen no
        // count before, so nothing is inserted from its point of view.
        parent->children = nodes(parent->isFolder() && !flat_ ? listChildren_(parent->bookmark.id)
                                                              : std::vector<bindings::FfiBookmark>{},
                                 parent);
    }
    return *parent->children;
}

QModelIndex BookmarkTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    // Only cells of the name column are parents, the rule rowCount and hasChildren follow too.
    if (column < 0 || column >= 2 || row < 0 || (parent.isValid() && parent.column() != nameColumn))
        return {};
    const auto& level = childrenOf(nodeOf(parent));
    if (row >= static_cast<int>(level.size()))
        return {};
    return createIndex(row, column, level[static_cast<std::size_t>(row)].get());
}

QModelIndex BookmarkTreeModel::parent(const QModelIndex& child) const
{
    const Node* node = nodeOf(child);
    if (!node || !node->parent)
        return {};
    return indexOf(*node->parent);
}

int BookmarkTreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != nameColumn)
        return 0;
    Node* node = nodeOf(parent);
    // Answered before childrenOf, so bookmarks and flat rows cost no read; for a folder this call
    // may do the first one.
    if (node && (flat_ || !node->isFolder()))
        return 0;
    return static_cast<int>(childrenOf(node).size());
}

int BookmarkTreeModel::columnCount(const QModelIndex&) const
{
    return 2;
}

bool BookmarkTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return !roots_.empty();
    const Node* node = nodeOf(parent);
    // An empty folder says true as well, since finding out would need a read.
    return parent.column() == nameColumn && !flat_ && node->isFolder();
}

QVariant BookmarkTreeModel::data(const QModelIndex& index, int role) const
{
    const Node* node = nodeOf(index);
    if (!node)
        return {};
    const bindings::FfiBookmark& bookmark = node->bookmark;
    if (index.column() == addressColumn) {
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return bookmark.url ? QString::fromStdString(*bookmark.url) : QString();
        case TextCell::secondaryRole:
            return true;
        case TextCell::imageRole:
            return false;
        default:
            return {};
        }
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return QString::fromStdString(bookmark.title);
    case Qt::DecorationRole:
        return common::symbolIcon(node->isFolder() ? QStringLiteral("folder") : QStringLiteral("globe"));
    case TextCell::imageRole:
        return true;
    default:
        return {};
    }
}

QVariant BookmarkTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == nameColumn ? QStringLiteral("Name") : QStringLiteral("Address");
}

Qt::ItemFlags BookmarkTreeModel::flags(const QModelIndex& index) const
{
    const Node* node = nodeOf(index);
    if (!node)
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // A folder has no address to edit.
    if (index.column() == nameColumn || !node->isFolder())
        flags |= Qt::ItemIsEditable;
    // Agrees with hasChildren, which is false for bookmarks; the flag lets the view skip the
    // question.
    if (index.column() == nameColumn && !flat_ && !node->isFolder())
        flags |= Qt::ItemNeverHasChildren;
    return flags;
}

bool BookmarkTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    const Node* node = nodeOf(index);
    // flags decides what is editable, so an edit of a folder's address does not reach edit_.
    if (role != Qt::EditRole || !node || !(flags(index) & Qt::ItemIsEditable) || !edit_)
        return false;
    return edit_(*node, static_cast<Column>(index.column()), value.toString());
}

}  // namespace tavelin::library
