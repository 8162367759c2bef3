#pragma once
// BookmarkTreeModel: the bookmarks window's outline, two columns (Name,
// Address) over nodes, each holding one stored bookmark; a node is an
// index's internal pointer. A folder's children are read on the first ask
// and kept until the next reset; while flat (a search) nothing has children.
// Edits in place go to the window through onEdit, which stores them.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractItemModel>

#include "bindings_generated.h"

namespace tavelin::library {

class BookmarkTreeModel final : public QAbstractItemModel {
public:
    enum Column { nameColumn = 0, addressColumn = 1 };

    struct Node {
        bindings::FfiBookmark bookmark;
        Node* parent = nullptr;
        int row = 0;
        // Absent until first asked for.
        std::optional<std::vector<std::unique_ptr<Node>>> children;

        [[nodiscard]] bool isFolder() const { return bookmark.kind == bindings::FfiBookmarkKind::Folder; }
    };

    // Lists a folder's children (empty on any failure).
    using ListChildren = std::function<std::vector<bindings::FfiBookmark>(std::int64_t folder)>;
    // Stores an edit of `column` to `text`; false when it was refused (the
    // old text then shows again).
    using Edit = std::function<bool(const Node& node, Column column, const QString& text)>;

    BookmarkTreeModel(ListChildren listChildren, Edit edit, QObject* parent = nullptr);
    ~BookmarkTreeModel() override;

    // Replaces every node: `roots` at the top, nested when not `flat`.
    void reset(const std::vector<bindings::FfiBookmark>& roots, bool flat);
    [[nodiscard]] const std::vector<std::unique_ptr<Node>>& roots() const { return roots_; }

    // The node of `index` (any column); null for the root.
    [[nodiscard]] static Node* nodeOf(const QModelIndex& index);
    [[nodiscard]] QModelIndex indexOf(const Node& node, int column = nameColumn) const;
    // The first node with `id` among those read so far, depth first.
    [[nodiscard]] Node* find(std::int64_t id) const;

    [[nodiscard]] QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    [[nodiscard]] QModelIndex parent(const QModelIndex& child) const override;
    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    // Folders have children while the outline is not flat, without reading them.
    [[nodiscard]] bool hasChildren(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    // The children of `parent` (null: the roots), read on first use.
    const std::vector<std::unique_ptr<Node>>& childrenOf(Node* parent) const;

    ListChildren listChildren_;
    Edit edit_;
    std::vector<std::unique_ptr<Node>> roots_;
    bool flat_ = false;
};

}  // namespace tavelin::library
