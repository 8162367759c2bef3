#pragma once
// ChatItemsModel: a chat's transcript as a list model for item views. It
// holds no rows of its own: appended rows are inserted, a changed row is
// reported as that one row.
//
// Threads: main thread only, like its chat.

#include <QAbstractListModel>
#include <QPointer>

#include "ui/app/panel/agent_chat.h"

namespace tavelin::panel {

class ChatItemsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        KindRole = Qt::UserRole + 1,  // "user", "assistant", "tool", "notice", "error"
        StateRole,                    // a tool row's "running", "done" or "failed"; empty otherwise
        ImageRole,                    // a tool row's picture as a QImage; invalid without one
    };

    explicit ChatItemsModel(AgentChat& chat, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    // The display role is the row's text, or a tool row's title.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QPointer<AgentChat> chat_;
};

}  // namespace tavelin::panel
