#pragma once
// A plain browser window: one tab manager, whose delegate it is, and a page
// area that shows the active tab. Every page view stays shown, stacked under
// the active one: the engine takes no screenshot of a view that is hidden.
// The window stays open when its strip empties. The window shell grows this
// into the full window.
//
// Threads: main thread only.

#include <memory>

#include <QMainWindow>

#include "ui/app/tabs/tab_manager.h"

namespace tavelin::app {

class PlainWindow final : public QMainWindow, public tabs::TabManagerDelegate {
public:
    explicit PlainWindow(tabs::TabManager::Services services, QWidget* parent = nullptr);
    ~PlainWindow() override;

    [[nodiscard]] tabs::TabManager& tabManager() { return *manager_; }
    [[nodiscard]] const std::shared_ptr<tabs::TabManager>& sharedTabManager() const { return manager_; }
    // The area the tabs' content views live in.
    [[nodiscard]] QWidget& pageArea() { return *pageArea_; }

    void tabManagerDidActivate(tabs::TabManager& manager, tabs::Tab* tab) override;
    void tabManagerDidChangeTabs(tabs::TabManager& manager) override;
    void tabManagerDidUpdate(tabs::TabManager& manager, tabs::Tab& tab) override;

private:
    void showActive();

    std::shared_ptr<tabs::TabManager> manager_;
    QWidget* pageArea_;
};

}  // namespace tavelin::app
