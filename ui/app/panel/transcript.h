#pragma once
// The chat's transcript: a scroll area without visible scroll bars (the
// wheel and the keys still scroll) over a centred column at most 720 wide,
// holding one row widget per row of the chat's list model, made as rows
// appear; the empty chat's sentence while there are none, and "Thinking"
// last while the agent thinks. When the content grows the view keeps its
// distance from the bottom edge, so at the end it follows the end.
//
// Threads: main thread only, asserted.

#include <vector>

#include <QPointer>
#include <QScrollArea>

#include "ui/app/panel/agent_chat.h"
#include "ui/app/panel/chat_items_model.h"
#include "ui/app/panel/motion.h"
#include "ui/app/panel/thinking_label.h"

class QVBoxLayout;

namespace tavelin::panel {

class ChatRow;
class EmptyChatView;

class Transcript final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int columnWidth = 720;

    Transcript(AgentChat& chat, ChatPlacement placement, const Motion& motion, QWidget* parent = nullptr);

    [[nodiscard]] int rowCount() const { return int(rows_.size()); }
    [[nodiscard]] ChatRow& row(int index) const { return *rows_.at(std::size_t(index)); }
    [[nodiscard]] EmptyChatView& emptyView() const { return *empty_; }
    // The label while the chat thinks; null otherwise.
    [[nodiscard]] ThinkingLabel* thinkingLabel() const { return thinking_; }
    // The column of rows.
    [[nodiscard]] QWidget& column() const { return *column_; }
    // How far the view is scrolled up from the end.
    [[nodiscard]] int distanceFromBottom() const { return distance_; }

private:
    void insertRows(int first, int last);
    void changeRows(int first, int last);
    void removeAllRows();
    void refreshThinking();

    QPointer<AgentChat> chat_;
    const ChatPlacement placement_;
    const Motion motion_;
    ChatItemsModel model_;
    QWidget* column_;
    QVBoxLayout* layout_;
    EmptyChatView* empty_;
    std::vector<ChatRow*> rows_;
    QPointer<ThinkingLabel> thinking_;
    int distance_ = 0;
    bool following_ = false;
};

}  // namespace tavelin::panel
