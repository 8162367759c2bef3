#pragma once
// OmniboxSuggestions: the list under a browser window's address field. Each
// edit shows the store's local suggestions at once; after a pause the search
// engine's suggestions are appended (addresses already listed are left
// out). The list floats in a frameless tool-tip window of the field's window
// that never takes the focus or activates, so the field keeps the keys.
// "Shown" means that window is visible.
//
// Remote calls block while the engine answers: they run on a thread pool,
// never the main thread, and each answer comes back queued to the main
// thread, where it is dropped unless it is still the latest request, for
// the text still typed, with the list still shown.
//
// Threads: main thread only, but for the remote source, which runs on the pool.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "bindings_generated.h"

class QLineEdit;
class QListView;
class QThreadPool;
class QTimer;

namespace tavelin::tabs {
class Profile;
}

namespace tavelin::shell {

class SuggestionModel;

class OmniboxSuggestions final : public QObject {
public:
    static constexpr int localLimit = 8;
    static constexpr int remoteLimit = 4;
    static constexpr std::chrono::milliseconds defaultRemoteDelay{150};
    static constexpr int minimumWidth = 360;
    static constexpr int gap = 4;
    static constexpr int padding = 4;

    // The search engine's suggestions for a text; a throw counts as none.
    // Runs on the pool.
    using RemoteSource = std::function<std::vector<bindings::FfiSuggestion>(const std::string& text)>;

    struct Options {
        // May be null: nothing is suggested.
        std::shared_ptr<tabs::Profile> profile;
        // Where remote calls run; borrowed, outlives the list (the
        // application drains it at quit before the store goes). Null: Qt's
        // global pool.
        QThreadPool* pool = nullptr;
        // Empty: the store's remote suggestions, at most remoteLimit.
        RemoteSource remote;
        std::chrono::milliseconds remoteDelay = defaultRemoteDelay;
    };

    OmniboxSuggestions(QLineEdit& field, Options options);

    // The store's remote suggestions, at most remoteLimit; none without a store.
    [[nodiscard]] static RemoteSource storeSource(std::shared_ptr<tabs::Profile> profile);
    ~OmniboxSuggestions() override;

    // Called with the chosen row's address after a click. Does nothing at first.
    std::function<void(const QString& url)> onChoose;

    // The field's whole text after a user edit.
    void update(const QString& text);
    // Moves the highlight by `by` rows, without wrapping; above the first
    // row none is highlighted. False (not handled) when nothing is shown.
    bool moveSelection(int by);
    // The highlighted row's address while shown.
    [[nodiscard]] std::optional<QString> selectedURL() const;
    // Closes the list, forgets its rows and drops a pending remote answer.
    void hide();
    // Places the list under the field again (the window moved or resized).
    void reposition();

    [[nodiscard]] bool isShown() const;
    [[nodiscard]] const std::vector<bindings::FfiSuggestion>& suggestions() const;
    // The floating window and its list.
    [[nodiscard]] QWidget& panel() const { return *panel_; }
    [[nodiscard]] QListView& table() const { return *table_; }

private:
    void show(std::vector<bindings::FfiSuggestion> suggestions);
    void startRemote();
    void remoteAnswered(std::uint64_t generation, const std::string& text, std::vector<bindings::FfiSuggestion> remote);
    void clicked(int row);
    void cancelRemote();

    QPointer<QLineEdit> field_;
    Options options_;
    // A child window of the field's window, which may delete it first.
    QPointer<QWidget> panel_;
    QListView* table_;
    SuggestionModel* model_;
    QTimer* remoteTimer_;
    QString typed_;
    // Bumped by every update and hide; a remote request of an older one
    // calls nothing (when it starts late) and its answer is dropped.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavelin::shell
