// What every library window shares: its frame kept under its own key, and
// its sheets carrying the application's commands while they block it.

#include "ui/app/library/library_window.h"

#include <QAction>
#include <QDialog>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/app/library/history_clearing.h"
#include "ui/app/tabs/notification_hub.h"

namespace tavelin::library {
namespace {

// The smallest concrete window. It calls placeWindow itself, as the base constructor does not.
class PlainLibraryWindow final : public LibraryWindow {
public:
    explicit PlainLibraryWindow(LibraryServices services) : LibraryWindow(std::move(services), "frames/test.library")
    {
        placeWindow({500, 400});
    }
    bool canDeleteSelection() const override { return false; }
    void deleteSelection() override {}
};

TEST(LibraryWindow, KeepsItsFrameUnderItsKey)
{
    ::tavelin::test::TempDir dir;
    QSettings settings(QString::fromStdString((dir.path() / "settings.ini").string()), QSettings::IniFormat);
    const auto hub = std::make_shared<tabs::NotificationHub>();
    QRect moved;
    {
        PlainLibraryWindow window({.profile = nullptr, .notifications = hub, .settings = &settings});
        // The constructor has already resized and moved the window, but saveFrame skips a window
        // that is not visible.
        EXPECT_FALSE(settings.contains("frames/test.library")) << "placing a hidden window stores nothing";
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Position and size both change, by 23,17 and by 40 × 30, so a frame that kept just one of
        // them would fail below.
        window.setGeometry(window.geometry().translated(23, 17).adjusted(0, 0, 40, 30));
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings.contains("frames/test.library"); }));
        moved = window.geometry();
    }
    // This window is never shown, so its geometry can only come from the restore in placeWindow.
    PlainLibraryWindow again({.profile = nullptr, .notifications = hub, .settings = &settings});
    EXPECT_EQ(again.geometry().size(), moved.size());
    EXPECT_EQ(again.geometry().topLeft(), moved.topLeft());
}

TEST(LibraryWindow, ItsSheetsCarryTheApplicationsCommands)
{
    // The window borrows the action as a raw pointer, so the action is declared first and outlives
    // it.
    QAction quit(QStringLiteral("Quit"));
    quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    PlainLibraryWindow window({.profile = nullptr,
                               .notifications = std::make_shared<tabs::NotificationHub>(),
                               .settings = nullptr,
                               .applicationActions = {&quit}});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPointer<QDialog> sheet = HistoryClearing::confirm(window, nullptr, window.services().notifications, {});
    // The action arrives through the WindowBlocked event, which may come only once the event loop
    // runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->actions().contains(&quit); }));
    sheet->reject();
}

}  // namespace
}  // namespace tavelin::library
