/*
 * Makes the chat's bare view and ends its session.
 */
#include "ui/app/tabs/agent_chat.h"

#include <QWidget>

namespace tavelin::tabs {

AgentChat::AgentChat(BackendFactory makeBackend) : makeBackend_(std::move(makeBackend)) {}

std::unique_ptr<QWidget> AgentChat::makeView()
{
    auto view = std::make_unique<QWidget>();
    view->setAccessibleName(QStringLiteral("Chat"));
    return view;
}

void AgentChat::end()
{
    // The member is emptied before the call, so a repeated or nested end() finds no backend.
    if (auto backend = std::exchange(backend_, nullptr))
        backend->endSession();
}

}  // namespace tavelin::tabs
