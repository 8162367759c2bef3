#pragma once
// For the live window tests: runs the application as tavelin assembles it,
// without the core, in the child's engine.

#include <functional>

#include <QStringList>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "ui/app/shell/app_delegate.h"
#include "ui/engine/engine.h"

namespace tavelin::shell::test {

// Runs on `arguments` (after the program's name) with `options`' start and
// search addresses; `body` runs once the window is shown, and the application
// quits after it unless it already does.
inline void runWindowApplication(engine::VXEngine& engine, const QStringList& arguments, LaunchOptions options,
                                 const std::function<void(AppDelegate&)>& body)
{
    QStringList all{QStringLiteral("tavelin")};
    all << arguments;
    bool ran = false;
    options.urls = launchURLs(all);
    options.mockAgent = true;
    options.didLaunch = [&](AppDelegate& app) {
        ran = true;
        body(app);
        if (!engine.isTerminating())
            engine.application().terminate();
    };
    runApplication(engine, std::make_shared<base::Logger>(), std::move(options));
    EXPECT_TRUE(ran);
}

}  // namespace tavelin::shell::test
