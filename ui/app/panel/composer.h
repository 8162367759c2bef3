#pragma once
// The chat's composer: the attached page's chip, the message field, and the
// controls row (attach, skip confirmation, the model picker, Send or Stop).
// It reads the chat and calls it; it keeps no conversation state.
//
// Threads: main thread only, asserted.

#include <functional>
#include <utility>
#include <vector>

#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include "ui/app/panel/agent_chat.h"

class QActionGroup;
class QLabel;
class QMenu;
class QToolButton;

namespace tavelin::common {
class ElidedLabel;
}

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

// The message field: one line high, growing with its text up to eight
// lines, then scrolling. Return submits; Shift+Return breaks the line.
class ComposerEdit final : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int maximumLines = 8;

    explicit ComposerEdit(QWidget* parent = nullptr);

    // The lines the text takes as laid out now, at least one.
    [[nodiscard]] int shownLines() const;

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
};

// Adds a section titled `title` to `menu` with one checkable action per
// choice (its text and its number as data), exclusive; `chosen` gets the
// number of the action triggered.
QActionGroup* addChoices(QMenu& menu, const QString& title, const std::vector<std::pair<QString, int>>& choices,
                         std::function<void(int)> chosen);
// Checks the action whose number is `value`.
void checkChoice(QActionGroup& group, int value);

// The page that goes with the next message: favicon, title, host and a
// button that removes it.
class PageChipView final : public QWidget {
    Q_OBJECT

public:
    explicit PageChipView(QWidget* parent = nullptr);

    // `favicons` may be null: the globe stands in.
    void setChip(const PageChip& chip, bool pinned, tabs::FaviconLoader* favicons);

    [[nodiscard]] QString title() const;
    [[nodiscard]] QString host() const;
    [[nodiscard]] QToolButton& removeButton() const { return *remove_; }

signals:
    void removeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* favicon_;
    common::ElidedLabel* title_;
    QLabel* host_;
    QToolButton* remove_;
};

class Composer final : public QWidget {
    Q_OBJECT

public:
    // `favicons` may be null.
    Composer(AgentChat& chat, ChatPlacement placement, tabs::FaviconLoader* favicons, QWidget* parent = nullptr);

    [[nodiscard]] ComposerEdit& message() const { return *message_; }
    [[nodiscard]] PageChipView& chip() const { return *chip_; }
    [[nodiscard]] QToolButton& attachButton() const { return *attach_; }
    [[nodiscard]] QToolButton& skipToggle() const { return *skip_; }
    // Claude Code's model and effort menu; the plain name for other agents.
    [[nodiscard]] QToolButton& modelPicker() const { return *model_; }
    [[nodiscard]] QMenu& effortMenu() const { return *effortMenu_; }
    [[nodiscard]] QLabel& agentName() const { return *agentName_; }
    [[nodiscard]] QToolButton& sendButton() const { return *send_; }
    [[nodiscard]] QToolButton& stopButton() const { return *stop_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshDraft();
    void refreshChip();
    void refreshSkip();
    void refreshModel();
    void refreshSendOrStop();
    void refreshPlaceholder();

    QPointer<AgentChat> chat_;
    const ChatPlacement placement_;
    tabs::FaviconLoader* favicons_;
    PageChipView* chip_;
    ComposerEdit* message_;
    QToolButton* attach_;
    QToolButton* skip_;
    QToolButton* model_;
    QMenu* effortMenu_;
    QActionGroup* efforts_;
    QLabel* agentName_;
    QToolButton* send_;
    QToolButton* stop_;
};

}  // namespace tavelin::panel
