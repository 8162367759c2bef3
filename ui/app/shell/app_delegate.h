#pragma once
// The application delegate: for now one window showing one page, the first
// address given on the command line or the start page.
//
// Threads: main thread only.

#include <memory>

#include <QString>
#include <QStringList>

#include "ui/engine/engine.h"

class QMainWindow;

namespace tavelin::shell {

// The home page of the built-in web search engine.
inline constexpr char startTabURL[] = "https://duckduckgo.com/";

// The first argument after the program's name that starts with "http://",
// "https://" or "data:"; startTabURL when there is none.
QString launchURL(const QStringList& arguments);

class AppDelegate final : public engine::VXApplicationDelegate, public engine::VXBrowserViewDelegate {
public:
    // Opens nothing yet: the window comes once the message loop runs.
    AppDelegate(engine::VXEngine& engine, QString url);
    ~AppDelegate() override;

    void applicationDidFinishLaunching() override;
    engine::VXTerminateReply applicationShouldTerminate() override;

    void browserViewDidChangeTitle(engine::VXBrowserView& view, const QString& title) override;

private:
    engine::VXEngine& engine_;
    QString url_;
    std::unique_ptr<QMainWindow> window_;
};

}  // namespace tavelin::shell
