#include "ui/engine/devtools_channel.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

namespace tavelin::engine {

// Lets through the frontend's own document and nothing it asks for. Runs on
// the main thread and never blocks.
class FrontendInterceptor final : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const bool document = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame &&
                              info.requestUrl().scheme() == QLatin1String("devtools");
        if (!document)
            info.block(true);
    }
};

namespace {

// The frontend page: its console is dropped, since a page could reach it
// through nothing of ours, but Qt would copy it to stderr.
class FrontendPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// Defined before the frontend could define it, and not writable, so the
// frontend's start fails and it never sends a command of its own.
constexpr char bridgeScript[] = R"JS(
(function () {
    'use strict';
    var bridge = null;
    var queue = [];
    function deliver(kind, a, b) {
        if (bridge === null) { queue.push([kind, a, b]); return; }
        if (kind === 0) bridge.receive(a); else bridge.receiveChunk(a, b);
    }
    var api = Object.freeze({
        dispatchMessage: function (message) { deliver(0, String(message)); },
        dispatchMessageChunk: function (chunk, size) { deliver(1, String(chunk), Number(size) || 0); },
        embedderMessageAck: function () {}
    });
    Object.defineProperty(window, 'DevToolsAPI', { value: api, writable: false, configurable: false });
    var host = window.DevToolsHost;
    var sendToEmbedder = host.sendMessageToEmbedder.bind(host);
    new QWebChannel(qt.webChannelTransport, function (channel) {
        bridge = channel.objects.bridge;
        bridge.send.connect(function (message) {
            sendToEmbedder(JSON.stringify({ id: 0, method: 'dispatchProtocolMessage', params: [message] }));
        });
        var waiting = queue;
        queue = [];
        waiting.forEach(function (item) { deliver(item[0], item[1], item[2]); });
        bridge.attached();
    });
})();
)JS";

QString channelScriptSource()
{
    QFile webChannel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Qt WebChannel carries this resource; without it nothing could work.
    if (!webChannel.open(QIODevice::ReadOnly))
        qFatal("the QWebChannel script is missing from Qt WebChannel");
    return QString::fromUtf8(webChannel.readAll()) + QString::fromUtf8(bridgeScript);
}

}  // namespace

void DevToolsBridge::attached()
{
    if (handlers_.attached)
        handlers_.attached();
}

void DevToolsBridge::receive(const QString& message)
{
    handlers_.message(message.toStdString());
}

void DevToolsBridge::receiveChunk(const QString& chunk, double size)
{
    if (size > 0) {
        chunks_.clear();
        chunkedSize_ = static_cast<std::size_t>(size);
    }
    if (chunkedSize_ == 0)
        return;  // A piece without a start; nothing to add it to.
    chunks_ += chunk.toStdString();
    if (chunks_.size() < chunkedSize_)
        return;
    std::string whole = std::move(chunks_);
    chunks_.clear();
    chunkedSize_ = 0;
    handlers_.message(std::move(whole));
}

DevToolsChannel::DevToolsChannel(QWebEngineProfile& profile, QWebEnginePage& inspected,
                                 DevToolsBridge::Handlers handlers)
    : interceptor_(std::make_unique<FrontendInterceptor>()),
      bridge_(std::make_unique<DevToolsBridge>(std::move(handlers))),
      channel_(std::make_unique<QWebChannel>()),
      page_(std::make_unique<FrontendPage>(&profile))
{
    channel_->registerObject(QStringLiteral("bridge"), bridge_.get());
    page_->setUrlRequestInterceptor(interceptor_.get());
    page_->setWebChannel(channel_.get(), QWebEngineScript::MainWorld);

    QWebEngineScript script;
    script.setName(QStringLiteral("tavelin-devtools-channel"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(channelScriptSource());
    page_->scripts().insert(script);

    inspected.setDevToolsPage(page_.get());
}

DevToolsChannel::~DevToolsChannel()
{
    if (QWebEnginePage* inspected = page_->inspectedPage())
        inspected->setDevToolsPage(nullptr);
}

void DevToolsChannel::send(const std::string& message)
{
    emit bridge_->send(QString::fromStdString(message));
}

}  // namespace tavelin::engine
