/*
 * Opens a real profile store in a temporary folder and lets tests fill, read and alter it, and
 * inspect labels and toggles in a widget tree. StoreFixture starts counting history posts and
 * checks the store as it is constructed; visit() and visitsLeft() then go through the profile's
 * store, while sql() reaches the same profile.db over a connection of its own. The widget helpers
 * are free functions and need no fixture.
 */
#include "ui/app/library/library_test_support.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QTextDocument>

namespace tavelin::library::test {

QDateTime local(int year, int month, int day, int hour, int minute, int second, int ms)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::LocalTime);
}

const QLabel* labelShowing(const QWidget& root, const QString& text)
{
    // isVisibleTo() asks whether the label would show if `root` did, so it works on a root that
    // was never shown and still skips hidden labels.
    for (const QLabel* label : root.findChildren<QLabel*>())
        if (label->text() == text && label->isVisibleTo(&root))
            return label;
    return nullptr;
}

bool drawsMarkup(const QLabel& label)
{
    return label.textFormat() == Qt::RichText ||
           (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
}

bool accessibleToggle(QWidget& widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&widget);
    QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
    if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::toggleAction()))
        return false;
    actions->doAction(QAccessibleActionInterface::toggleAction());
    return true;
}

StoreFixture::StoreFixture()
    : profile(std::make_shared<tabs::Profile>(
          dir.path() / "data", std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{log})))
{
    token_ = notifications->observe(tabs::historyDidChange, [this] { ++historyPosts; });
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_TRUE(profile->store());
}

StoreFixture::~StoreFixture()
{
    // The observer captures `this`, so it must be removed before the fixture goes.
    notifications->remove(token_);
}

std::int64_t StoreFixture::visit(const std::string& url, const std::string& title, const QDateTime& at, bool agent)
{
    bindings::FfiVisit visit;
    visit.url = url;
    visit.title = title;
    visit.transition = agent ? bindings::FfiTransition::Agent : bindings::FfiTransition::Link;
    if (agent)
        visit.agentSession = "session-1";
    visit.visitedAtMs = at.toMSecsSinceEpoch();
    return profile->store()->recordVisit(visit);
}

std::vector<std::string> StoreFixture::visitsLeft()
{
    std::vector<std::string> urls;
    for (const bindings::FfiHistoryVisit& each : profile->store()->recentVisits(std::nullopt, 100000, true))
        urls.push_back(each.url);
    return urls;
}

void StoreFixture::sql(const char* sql) const
{
    sqlite3* db = nullptr;
    const std::string path = (dir.path() / "data" / "profile.db").string();
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace tavelin::library::test
