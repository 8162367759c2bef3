#pragma once
// The transcript's rows, one widget per chat item: the user's message in a
// bubble at the trailing edge, the agent's reply read as inline Markdown,
// a tool step with its state and screenshot, a grey notice and a red error;
// and the empty chat's sentence. Rows take plain values; none holds the
// chat. Every label with the user's, the agent's or a page's text is plain
// text.
//
// Threads: main thread only, asserted.

#include <memory>

#include <QTextBrowser>
#include <QWidget>

#include "ui/app/panel/agent_types.h"
#include "ui/app/panel/chat_types.h"
#include "ui/app/panel/motion.h"

class QLabel;

namespace tavelin::panel {

class ChatRow : public QWidget {
    Q_OBJECT

public:
    // A row showing `content`; `compact` in the side chat.
    [[nodiscard]] static std::unique_ptr<ChatRow> make(const ChatItem::Content& content, bool compact,
                                                       const Motion& motion);

    // Shows new content of the same case (the index of the content's
    // alternative); the transcript makes a new row for another case.
    virtual void setContent(const ChatItem::Content& content) = 0;
    [[nodiscard]] std::size_t contentCase() const { return case_; }

protected:
    explicit ChatRow(std::size_t contentCase);

private:
    std::size_t case_;
};

// The agent's reply. A new text is only kept; it is read and laid out when
// the row is next measured or painted, and at most once between two paints,
// so a reply streaming in many chunks is rendered once per frame.
class AssistantRow final : public ChatRow {
    Q_OBJECT

public:
    explicit AssistantRow(const QString& text);
    void setContent(const ChatItem::Content& content) override;

    // The text last rendered and how many renders there were (for tests and
    // the benchmark).
    [[nodiscard]] QString renderedText() const;
    [[nodiscard]] int renderCount() const;
    // The reply's document, selectable, with its links.
    [[nodiscard]] QTextBrowser& textView() const;

private:
    class Text;
    Text* text_;
};

// An agent step: a spinner while running, else the code symbol; the title;
// an "Error" badge when it failed; the screenshot under it.
class ToolStepRow final : public ChatRow {
    Q_OBJECT

public:
    ToolStepRow(const row::Tool& tool, const Motion& motion);
    void setContent(const ChatItem::Content& content) override;

    // The step line, one accessible element; the thumbnail (null without a
    // picture); the badge (hidden unless failed).
    [[nodiscard]] QWidget& stepLine() const { return *line_; }
    [[nodiscard]] QWidget* thumbnail() const;
    [[nodiscard]] QWidget& badge() const { return *badge_; }
    [[nodiscard]] QWidget& indicator() const { return *indicator_; }

private:
    void show(const row::Tool& tool);

    Motion motion_;
    QWidget* line_;
    QWidget* indicator_;
    QLabel* title_;
    QWidget* badge_;
    class Thumbnail;
    Thumbnail* thumbnail_;
};

// "New chat" and the sentence that says what the agent does.
class EmptyChatView final : public QWidget {
    Q_OBJECT

public:
    EmptyChatView(AgentKind kind, ChatPlacement placement);
    void setKind(AgentKind kind);
    [[nodiscard]] QString text() const;

private:
    ChatPlacement placement_;
    QLabel* text_;
};

}  // namespace tavelin::panel
