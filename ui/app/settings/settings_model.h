#pragma once
// The General and Privacy panes' settings: read from the profile store once
// when made (the defaults when there is no store or a read fails), and
// written at every set, even of the value held. `changed` follows a value
// that changed; a failed write is logged by the profile and kept here.
//
// Threads: main thread only.

#include <array>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "ui/app/tabs/profile.h"

namespace tavelin::settings {

class SettingsModel final : public QObject {
    Q_OBJECT

public:
    struct Engine {
        const char* name;
        const char* prefix;
    };
    static constexpr std::array<Engine, 7> engines{{
        {"DuckDuckGo", "https://duckduckgo.com/?q="},
        {"Google", "https://www.google.com/search?q="},
        {"Bing", "https://www.bing.com/search?q="},
        {"Brave Search", "https://search.brave.com/search?q="},
        {"Startpage", "https://www.startpage.com/do/search?q="},
        {"Ecosia", "https://www.ecosia.org/search?q="},
        {"Kagi", "https://kagi.com/search?q="},
    }};

    // `profile` may be null.
    explicit SettingsModel(std::shared_ptr<tabs::Profile> profile);

    // Called with the blocking value after each write of it.
    std::function<void(bool)> applyAdblock = [](bool) {};
    // The settings window, for the sheets of its panes.
    QPointer<QWidget> window;

    [[nodiscard]] bool restoreSession() const { return restoreSession_; }
    [[nodiscard]] const QString& searchEngine() const { return searchEngine_; }
    [[nodiscard]] bool remoteSuggestions() const { return remoteSuggestions_; }
    [[nodiscard]] bool adblock() const { return adblock_; }
    [[nodiscard]] const std::shared_ptr<tabs::Profile>& profile() const { return profile_; }

    void setRestoreSession(bool on);
    void setSearchEngine(const QString& prefix);
    void setRemoteSuggestions(bool on);
    void setAdblock(bool on);

signals:
    void changed();

private:
    template <class T>
    void assign(T& field, T value);

    std::shared_ptr<tabs::Profile> profile_;
    bool restoreSession_ = true;
    QString searchEngine_ = QString::fromLatin1(engines[0].prefix);
    bool remoteSuggestions_ = true;
    bool adblock_ = true;
};

}  // namespace tavelin::settings
