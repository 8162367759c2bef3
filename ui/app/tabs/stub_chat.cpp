/*
 * A chat without an agent for tests of the tab model. The stub records what the tab model gives it
 * and counts end() calls; stubChats() is handed to a window as its factory, and stubChat() later
 * finds the stub behind a tab.
 */
#include "ui/app/tabs/stub_chat.h"

#include <cstdio>
#include <cstdlib>

#include <QWidget>

#include "ui/app/tabs/tab.h"

namespace tavelin::tabs::test {

void StubChat::setHost(const std::shared_ptr<Tab>& tab, const std::shared_ptr<AgentChatWindow>& chatWindow)
{
    // Both are kept as weak pointers: the tab holds its chat, so a strong one back would keep both
    // alive for good.
    host = tab;
    window = chatWindow;
}

std::unique_ptr<QWidget> StubChat::makeView()
{
    auto view = std::make_unique<QWidget>();
    view->setAccessibleName(QStringLiteral("Chat"));
    return view;
}

void StubChat::end()
{
    ++ends;
    // The backend is taken out before it is ended, so a second end() raises the count but ends no
    // session twice.
    if (auto ending = std::exchange(backend, nullptr))
        ending->endSession();
}

TabChat::Factory stubChats()
{
    return [](TabChat::BackendFactory makeBackend) { return std::make_shared<StubChat>(std::move(makeBackend)); };
}

StubChat& stubChat(const Tab& tab)
{
    // A page tab has no chat, and the cast of a null pointer is null, so it ends in the abort
    // below as well.
    auto* chat = dynamic_cast<StubChat*>(tab.chat().get());
    if (!chat) {
        std::fprintf(stderr, "stubChat: tab %llu shows no stub chat\n", static_cast<unsigned long long>(tab.id()));
        std::abort();
    }
    return *chat;
}

}  // namespace tavelin::tabs::test
