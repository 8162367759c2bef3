#pragma once
// The middle pane of a browser window: the navigation bar on top, the find
// bar under it while shown, and the page area holding every tab's content
// view. All views stay shown, stacked with the active one on top; the others
// are covered (out of the Tab walk and of assistive technology), and a
// covered page tab's view hides its page but for screenshots, which spares
// the buffers a shown page keeps; the page of the tab active before keeps
// painting, so that switching back is a raise. It holds no find logic: the window shows
// the active tab's find state in the bar.
//
// Threads: main thread only.

#include <memory>
#include <vector>

#include <QWidget>

namespace tavelin::tabs {
class Tab;
}

namespace tavelin::shell {

class FindBar;
class NavigationBar;

class BrowserContainerViewController final : public QWidget {
public:
    explicit BrowserContainerViewController(QWidget* parent = nullptr);
    ~BrowserContainerViewController() override;

    // Moves every tab's content view that is not yet in the page area into
    // it (from another window's too), the area's size, and raises the active
    // one; the others are covered. Views are never removed here: the tab model takes a closed tab's.
    void update(const std::vector<std::shared_ptr<tabs::Tab>>& tabs, const tabs::Tab* active);
    // Shows or hides the find bar; the page area starts under it while shown,
    // else under the navigation bar.
    void setFindBarVisible(bool visible);

    [[nodiscard]] FindBar& findBar() const { return *findBar_; }
    [[nodiscard]] NavigationBar& navigationBar() const { return *navigationBar_; }
    [[nodiscard]] QWidget& pageArea() const { return *pageArea_; }

private:
    NavigationBar* navigationBar_;
    FindBar* findBar_;
    QWidget* pageArea_;
    // The active tab at the last update and the one active before it; only
    // compared with the tabs given, never followed (either may be closed).
    const tabs::Tab* current_ = nullptr;
    const tabs::Tab* previous_ = nullptr;
};

}  // namespace tavelin::shell
