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

#include <QLayout>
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

// Lays out one item at most `maximumWidth` wide, centred in the space inside
// the layout's margins. Widths asked for when measuring are the widths given
// when placing, so a height-for-width row is laid out for one width only.
class CentredColumnLayout final : public QLayout {
public:
    CentredColumnLayout(QWidget* parent, int maximumWidth);
    ~CentredColumnLayout() override;

    void addItem(QLayoutItem* item) override;  // one item; a second replaces it
    [[nodiscard]] int count() const override { return item_ ? 1 : 0; }
    [[nodiscard]] QLayoutItem* itemAt(int index) const override { return index == 0 ? item_ : nullptr; }
    QLayoutItem* takeAt(int index) override;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    [[nodiscard]] bool hasHeightForWidth() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    [[nodiscard]] int columnWidth(int width) const;

    const int maximumWidth_;
    QLayoutItem* item_ = nullptr;
};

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
