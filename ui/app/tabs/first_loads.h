#pragma once
// The order of the first loads of the tabs a launch opens (restored and
// command-line tabs). Every such tab is made, and its page asked to load,
// before the window is shown, as before; but the active tab's engine page is
// made and loads first, and the others' are held until that page has loaded
// (or failed, or is gone, or a few seconds have passed), so that it does not
// share the engine with all of them while it comes up. Views made outside a
// launch go at once.
//
// The engine page views (makeEnginePageViews) report here: each view's
// go-ahead for making its page, and its loading changes.
//
// Threads: main thread only.

#include <chrono>
#include <functional>
#include <vector>

#include <QTimer>

namespace tavelin::tabs {

class PageView;

class FirstLoads {
public:
    // The longest the others wait for the first page.
    static constexpr std::chrono::milliseconds longestWait{3000};

    FirstLoads();

    // From now until release(), the views made are the launch's.
    void hold();
    // The launch's tabs are made: `first` (one of its views, or null) loads
    // at once, the others once it has loaded. Without `first` among them,
    // all load at once.
    void release(const PageView* first);

    // For the views. True when the view is the launch's: it waits for
    // ready()'s `go`.
    [[nodiscard]] bool made(const PageView& view);
    // `go` lets the view make its page and load, now or later; once.
    void ready(const PageView& view, std::function<void()> go);
    void loadingChanged(const PageView& view, bool loading);
    void gone(const PageView& view);

private:
    struct Held {
        const PageView* view;
        std::function<void()> go;  // empty until the view is ready
    };
    enum class Phase { open, holding, first };

    void letAllGo();

    Phase phase_ = Phase::open;
    std::vector<Held> held_;  // in the order the views were made
    const PageView* first_ = nullptr;
    bool firstLoading_ = false;
    QTimer fallback_;
};

}  // namespace tavelin::tabs
