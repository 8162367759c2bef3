/*
 * Adapts a chat's item list to Qt's model interface, reading the chat afresh on each query instead
 * of caching rows. The chat's append and change signals become the model's insert and data-change
 * notices, so a view asks again for just the rows affected. The chat is held weakly: once it is
 * gone the model counts no rows and answers with empty values.
 */
#include "ui/app/panel/chat_items_model.h"

namespace tavelin::panel {

namespace {

struct RowText {
    QString operator()(const row::User& r) const { return r.text; }
    QString operator()(const row::Assistant& r) const { return r.text; }
    QString operator()(const row::Tool& r) const { return r.title; }
    QString operator()(const row::Notice& r) const { return r.text; }
    QString operator()(const row::Error& r) const { return r.text; }
};

// Indexed by the variant's index(), so the order here must follow the order of the content
// alternatives.
const char* const kindNames[] = {"user", "assistant", "tool", "notice", "error"};

QString stateName(ToolState state)
{
    switch (state) {
    case ToolState::running:
        return QStringLiteral("running");
    case ToolState::done:
        return QStringLiteral("done");
    case ToolState::failed:
        return QStringLiteral("failed");
    }
    return {};
}

}  // namespace

ChatItemsModel::ChatItemsModel(AgentChat& chat, QObject* parent) : QAbstractListModel(parent), chat_(&chat)
{
    // Qt needs the begin call before items() grows and the end call after it. With three items,
    // row 3 is announced while rowCount() is still 3, and the insert closes once it is 4.
    connect(&chat, &AgentChat::itemAboutToBeAppended, this, [this](int row) { beginInsertRows({}, row, row); });
    connect(&chat, &AgentChat::itemAppended, this, [this](int) { endInsertRows(); });
    connect(&chat, &AgentChat::itemChanged, this, [this](int row) {
        const QModelIndex changed = index(row);
        emit dataChanged(changed, changed);
    });
    // QPointers are already cleared when destroyed is emitted, so views that query during this
    // reset see zero rows.
    connect(&chat, &QObject::destroyed, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int ChatItemsModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means a child level, which a flat list lacks.
    if (parent.isValid() || !chat_)
        return 0;
    return int(chat_->items().size());
}

QVariant ChatItemsModel::data(const QModelIndex& index, int role) const
{
    if (!chat_ || !index.isValid() || index.row() >= rowCount())
        return {};
    const ChatItem& item = chat_->items()[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return std::visit(RowText{}, item.content);
    case KindRole:
        return QString::fromLatin1(kindNames[item.content.index()]);
    case StateRole: {
        const auto* tool = std::get_if<row::Tool>(&item.content);
        return tool ? stateName(tool->state) : QString();
    }
    case ImageRole: {
        const auto* tool = std::get_if<row::Tool>(&item.content);
        return tool && tool->image ? QVariant(*tool->image) : QVariant();
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatItemsModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names[KindRole] = "kind";
    names[StateRole] = "state";
    names[ImageRole] = "image";
    return names;
}

}  // namespace tavelin::panel
