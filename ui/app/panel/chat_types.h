#pragma once
// The values of a chat: its transcript rows, the page chip of its composer,
// what goes with the next prompt, and requests to focus the composer.
//
// Threads: plain values.

#include <optional>
#include <variant>

#include <QImage>
#include <QString>
#include <QUrl>
#include <QUuid>

#include "ui/app/tabs/browser_driving.h"

namespace tavelin::panel {

enum class ToolState { running, done, failed };

namespace row {
struct User {
    QString text;
    friend bool operator==(const User&, const User&) = default;
};
struct Assistant {
    QString text;
    friend bool operator==(const Assistant&, const Assistant&) = default;
};
struct Tool {
    QString title;
    ToolState state = ToolState::running;
    std::optional<QImage> image;  // a screenshot or the tool's own picture
    friend bool operator==(const Tool&, const Tool&) = default;
};
// A grey line of the application, such as "Stopped".
struct Notice {
    QString text;
    friend bool operator==(const Notice&, const Notice&) = default;
};
struct Error {
    QString text;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace row

struct ChatItem {
    using Content = std::variant<row::User, row::Assistant, row::Tool, row::Notice, row::Error>;

    QUuid id = QUuid::createUuid();  // the row's identity in lists
    Content content;

    friend bool operator==(const ChatItem&, const ChatItem&) = default;
};

struct PageChip {
    tabs::TabID tab = 0;
    QString title;  // the tab's display title
    QString url;
    std::optional<QUrl> faviconURL;

    friend bool operator==(const PageChip&, const PageChip&) = default;
};

namespace attachment {
// The chip follows the page the user looks at; none while there is none.
struct Following {
    std::optional<PageChip> chip;
    friend bool operator==(const Following&, const Following&) = default;
};
// This page goes with every prompt until the user removes it.
struct Pinned {
    PageChip chip;
    friend bool operator==(const Pinned&, const Pinned&) = default;
};
// No page goes with the prompts.
struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
};
}  // namespace attachment
using PageAttachment = std::variant<attachment::Following, attachment::Pinned, attachment::Removed>;

// A chat tab's page-sized view, or the side chat in the agent panel.
enum class ChatPlacement { tab, panel };

struct ComposerFocusRequest {
    ChatPlacement placement = ChatPlacement::tab;
    int count = 0;

    friend bool operator==(const ComposerFocusRequest&, const ComposerFocusRequest&) = default;
};

}  // namespace tavelin::panel
