#pragma once
// For the library windows' tests: a real profile store file in a fresh
// folder, seeded with visits at chosen local times, the application's hub
// counting "tavelin.historyDidChange", a captured log, and the visits left.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QDateTime>
#include <QWidget>

#include "core/base/log.h"
#include "tests/support/temp_dir.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

class QLabel;

namespace tavelin::library::test {

// A local (Europe/Berlin in these tests) time.
[[nodiscard]] QDateTime local(int year, int month, int day, int hour, int minute, int second = 0, int ms = 0);

// Texts from outside (a phone's name, the core's messages) that a label
// reading markup would change: tags, one of them an image, and an entity.
inline constexpr const char* outsideTexts[] = {"<b>Bold</b> phone", "<img src=x> phone", "Tom &amp; Jerry"};
// The label of `root` showing exactly `text`, if any, and whether it would
// draw that text as markup (a rich-text label loads `<img src>` from disk).
[[nodiscard]] const QLabel* labelShowing(const QWidget& root, const QString& text);
[[nodiscard]] bool drawsMarkup(const QLabel& label);

// Toggles `widget` as an accessibility tool does (its accessible toggle
// action, which emits no click); false when it offers none.
[[nodiscard]] bool accessibleToggle(QWidget& widget);

class StoreFixture {
public:
    StoreFixture();
    ~StoreFixture();

    // Records a visit of `url` at `at`; an agent's visit carries a session.
    std::int64_t visit(const std::string& url, const std::string& title, const QDateTime& at, bool agent = false);
    // The addresses of the visits left, newest first, agents' too.
    [[nodiscard]] std::vector<std::string> visitsLeft();
    // Runs `sql` on a second connection to the store's file.
    void sql(const char* sql) const;

    ::tavelin::test::TempDir dir;
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    std::shared_ptr<tabs::Profile> profile;
    std::shared_ptr<tabs::NotificationHub> notifications = std::make_shared<tabs::NotificationHub>();
    int historyPosts = 0;

private:
    tabs::NotificationHub::Token token_;
};

}  // namespace tavelin::library::test
