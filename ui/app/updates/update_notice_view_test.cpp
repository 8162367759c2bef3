// The sidebar's update notice offscreen, over an updater with a scripted
// framework.
#include "ui/app/updates/update_notice_view.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/tabs/model_test_support.h"
#include "ui/app/updates/update_test_support.h"

namespace tavelin::updates {
namespace {

using Notice = AppUpdater::Notice;
using Stage = UserUpdateState::Stage;

// A sidebar's column: a list over the notice at its bottom.
struct Column {
    // The notice is built with &widget as its parent, which works because `widget` is declared
    // first and so constructed first. The list and the notice are its children and are deleted
    // with it.
    explicit Column(AppUpdater& updater) : notice(new UpdateNoticeView(updater, &widget))
    {
        auto* layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The stretch of 1 hands the list whatever height the notice leaves, so a collapsed notice
        // gives it the full 600.
        layout->addWidget(list, 1);
        layout->addWidget(notice);
        widget.resize(240, 600);
        widget.show();
    }

    QWidget widget;
    QListWidget* list = new QListWidget(&widget);
    UpdateNoticeView* notice;
};

class UpdateNoticeViewTest : public ::testing::Test {
protected:
    UpdateNoticeViewTest()
    {
        auto scripted = std::make_unique<test::ScriptedFramework>();
        // The raw pointer is taken before the move gives the framework away; it is valid for as
        // long as the updater keeps the framework.
        framework = scripted.get();
        updater = std::make_unique<AppUpdater>(
            AppUpdater::Services{.framework = std::move(scripted), .entries = {}, .isActive = [] { return true; }});
    }

    void tell(bool downloaded, const QString& version)
    {
        // `driver` is null until makeController() has run, so the updater must have made its
        // controller before a test calls this.
        framework->driver->willShowUpdate(false, UpdateItem(version),
                                          UserUpdateState(downloaded ? Stage::downloaded : Stage::notDownloaded));
    }

    test::ScriptedFramework* framework = nullptr;
    std::unique_ptr<AppUpdater> updater;
};

TEST_F(UpdateNoticeViewTest, EveryWindowsNoticeShowsTheTitleAndTipAndCollapsesForNone)
{
    // Two columns over one updater show that each view follows the shared notice by itself.
    Column first(*updater);
    Column second(*updater);
    const struct {
        const char* name;
        bool downloaded;
        QString version;  // empty: the framework's window closes (none)
        QString title;
        QString tip;
    } cases[] = {
        {"available", false, QStringLiteral("2.0"), QStringLiteral("Update Available"),
         QStringLiteral("tavelin 2.0 is available. Click to see what's new.")},
        {"none", false, QString(), QString(), QString()},
        {"ready", true, QStringLiteral("2.1"), QStringLiteral("Restart to Update"),
         QStringLiteral("tavelin 2.1 is downloaded. Click to restart into it now; it also installs when you quit.")},
    };
    // Nothing has been announced yet, so this checks the render done in the constructor.
    for (Column* column : {&first, &second}) {
        EXPECT_TRUE(column->notice->isHidden());
        EXPECT_EQ(column->notice->height(), 0);
        EXPECT_EQ(column->list->height(), 600);
    }
    // The order matters: "none" stands between two notices, so the view has to collapse after
    // being shown and then grow again from its fixed zero height.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.version.isEmpty())
            framework->driver->willEndUpdateHandling();
        else
            tell(c.downloaded, c.version);
        for (Column* column : {&first, &second}) {
            tabs::test::idle(std::chrono::milliseconds(0));
            // Redoes a pending layout at once, so that the heights read below belong to the
            // current notice.
            column->widget.layout()->activate();
            const UpdateNoticeView& notice = *column->notice;
            if (c.title.isEmpty()) {
                EXPECT_TRUE(notice.isHidden());
                EXPECT_EQ(notice.height(), 0);
                EXPECT_EQ(column->list->height(), 600);
                continue;
            }
            EXPECT_TRUE(notice.isVisible());
            EXPECT_GT(notice.height(), 0);
            // Margins and spacing are 0, so the two heights must add up to the whole column, with
            // no gap and no overlap.
            EXPECT_EQ(column->list->height() + notice.height(), 600);
            EXPECT_EQ(notice.button().text(), c.title);
            EXPECT_EQ(notice.button().toolTip(), c.tip);
            EXPECT_EQ(notice.button().accessibleDescription(), c.tip);
        }
    }
}

TEST_F(UpdateNoticeViewTest, TheButtonActsOnTheNoticeAndCarriesTheDownloadSymbol)
{
    Column column(*updater);
    const QToolButton& button = column.notice->button();
    EXPECT_EQ(button.property(common::symbolProperty).toString(), QStringLiteral("arrow.down.circle"));
    EXPECT_FALSE(button.icon().isNull());
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    tell(false, QStringLiteral("2.0"));
    column.notice->button().click();
    // For an available update the click ends in a user-initiated check by the framework.
    EXPECT_EQ(framework->userChecks, 1);
    int installs = 0;
    // The updater now holds an install callback, so the same button must run that instead:
    // installs goes from 0 to 1 while userChecks stays at 1.
    framework->updater->updateWillInstallOnQuit(UpdateItem(QStringLiteral("2.0")), [&] { ++installs; });
    column.notice->button().click();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(framework->userChecks, 1);
}

}  // namespace
}  // namespace tavelin::updates
