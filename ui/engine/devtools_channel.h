#pragma once
// The DevTools channel of one page: a hidden DevTools frontend page whose own
// code never runs. A script of ours, injected at document creation, defines
// DevToolsAPI before anything else can (the frontend application then fails
// to start and sends nothing of its own) and relays what the engine
// dispatches to it over a QWebChannel; commands go out through the frontend
// host binding. Its document's subresources are all blocked, so none of the
// frontend's code even loads. Messages are never logged: their parameters
// may hold a password.
//
// Threads: main thread only. Internal to ui/engine.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;

namespace tavelin::engine {

class FrontendInterceptor;

// The object the channel's script talks to.
class DevToolsBridge final : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void()> attached;
        // One whole protocol message, as the engine wrote it (UTF-8).
        std::function<void(std::string)> message;
    };

    explicit DevToolsBridge(Handlers handlers) : handlers_(std::move(handlers)) {}

    Q_INVOKABLE void attached();
    Q_INVOKABLE void receive(const QString& message);
    // A piece of a message too large for one dispatch; `size`, the whole
    // message's length in bytes, comes with the first piece only.
    Q_INVOKABLE void receiveChunk(const QString& chunk, double size);

signals:
    void send(const QString& message);

private:
    Handlers handlers_;
    std::string chunks_;
    std::size_t chunkedSize_ = 0;
};

class DevToolsChannel {
public:
    // Attaches a new DevTools page of `profile` to `inspected`. The handlers
    // run on the main thread; `attached` once the script is listening.
    DevToolsChannel(QWebEngineProfile& profile, QWebEnginePage& inspected, DevToolsBridge::Handlers handlers);
    ~DevToolsChannel();

    DevToolsChannel(const DevToolsChannel&) = delete;
    DevToolsChannel& operator=(const DevToolsChannel&) = delete;

    // The DevTools page, for the engine's page tracking.
    [[nodiscard]] QWebEnginePage& page() { return *page_; }

    // Sends one complete protocol message.
    void send(const std::string& message);

private:
    std::unique_ptr<FrontendInterceptor> interceptor_;
    std::unique_ptr<DevToolsBridge> bridge_;
    std::unique_ptr<QWebChannel> channel_;
    std::unique_ptr<QWebEnginePage> page_;
};

}  // namespace tavelin::engine
