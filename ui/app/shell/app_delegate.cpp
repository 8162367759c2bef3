#include "ui/app/shell/app_delegate.h"

#include <QMainWindow>

namespace tavelin::shell {

QString launchURL(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument.startsWith(QLatin1String("http://")) || argument.startsWith(QLatin1String("https://")) ||
            argument.startsWith(QLatin1String("data:")))
            return argument;
    }
    return QString::fromLatin1(startTabURL);
}

AppDelegate::AppDelegate(engine::VXEngine& engine, QString url) : engine_(engine), url_(std::move(url)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    window_ = std::make_unique<QMainWindow>();
    window_->setWindowTitle(QStringLiteral("Tavelin"));
    window_->resize(1200, 800);
    auto* view = new engine::VXBrowserView(engine_, url_, window_.get());
    view->setDelegate(this);
    window_->setCentralWidget(view);
    window_->show();
}

engine::VXTerminateReply AppDelegate::applicationShouldTerminate() { return engine::VXTerminateReply::now; }

void AppDelegate::browserViewDidChangeTitle(engine::VXBrowserView&, const QString& title)
{
    window_->setWindowTitle(title.isEmpty() ? QStringLiteral("Tavelin") : title);
}

}  // namespace tavelin::shell
