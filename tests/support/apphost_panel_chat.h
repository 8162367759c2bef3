#pragma once
// tavelin-apphost --chat: one chat of the agent panel, in a chat tab of the
// window, typed into as a user would. Each line of standard input becomes the
// composer's text and is sent once the chat is idle, with the page the chat
// follows (the window's last page) attached; each turn's end prints
//   {"event":"transcript","items":[...],"touched":[tab ids],"outputs":[file URLs]}
// with per row its kind and its text, or for a tool its title, state and
// whether it has an image.
//
// Threads: main thread, but for one thread reading standard input.

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include "tests/support/apphost_lines.h"
#include "tests/support/core_events_printer.h"
#include "ui/app/panel/agent_types.h"

#include "ui/app/panel/agent_chat.h"

namespace tavelin::tabs {
class TabManager;
}  // namespace tavelin::tabs

namespace tavelin::test {

// The transcript line of `chat`, as the host prints it.
[[nodiscard]] nlohmann::ordered_json transcriptLine(const panel::AgentChat& chat);

class PanelChatHost final : public QObject {
public:
    PanelChatHost(LinePrinter& out, panel::AgentKind kind);
    // Stops first.
    ~PanelChatHost() override;

    // Opens the chat tab in `manager` and starts reading; `ended(0)` comes on
    // the main thread once the input has ended and the chat is idle.
    void start(tabs::TabManager& manager, std::function<void(int status)> ended);
    // Reads no more and sends nothing more; the chat stays for its window.
    void stop();

private:
    void sendNext();
    void turnEnded();

    LinePrinter& out_;
    const panel::AgentKind kind_;
    QPointer<panel::AgentChat> chat_;  // its tab owns it
    std::function<void(int)> ended_;
    std::deque<QString> waiting_;
    bool inputEnded_ = false;
    InputLines lines_;
    std::thread reader_;
};

}  // namespace tavelin::test
