/*
 * Stands in for the engine's side of a page view in tests: commands are kept with their
 * completions until the test answers them by method, oldest first.
 */
#include "ui/app/tabs/scripted_page_view.h"

namespace tavelin::tabs::test {

void ScriptedPageView::sendDevToolsMessage(const std::string& method, const std::optional<std::string>& paramsJSON,
                                           engine::VXDevToolsCompletion completion)
{
    if (refuseWith) {
        // Recorded only after the completion has run, and with an empty one, so answer() skips it.
        completion(tl::unexpected(*refuseWith));
        commands.push_back(std::make_unique<SentCommand>(SentCommand{method, paramsJSON, nullptr}));
        return;
    }
    commands.push_back(std::make_unique<SentCommand>(SentCommand{method, paramsJSON, std::move(completion)}));
}

// The pointers stay valid as more commands arrive, since each is allocated on its own.
std::vector<SentCommand*> ScriptedPageView::sent(const std::string& method)
{
    std::vector<SentCommand*> found;
    for (const auto& command : commands)
        if (command->method == method)
            found.push_back(command.get());
    return found;
}

bool ScriptedPageView::answer(const std::string& method, engine::VXResult<std::string> result)
{
    for (const auto& command : commands) {
        if (command->method == method && command->completion) {
            // Emptied before the call, and the loop is left right after it, because the completion
            // may send another command and so reallocate `commands`.
            auto completion = std::exchange(command->completion, nullptr);
            completion(std::move(result));
            return true;
        }
    }
    return false;
}

PageViewFactory ScriptedPageViews::factory()
{
    return [this](const QString& url) {
        auto view = std::make_unique<ScriptedPageView>(url);
        view->inWindow = inWindow;
        made.push_back(view.get());
        return view;
    };
}

}  // namespace tavelin::tabs::test
