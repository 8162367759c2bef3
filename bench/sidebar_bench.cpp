// The sidebar's full reload, which runs after every change of a window's
// strip: reloadTabs() of a sidebar showing 300 page tabs (scripted views),
// timed until its outline has painted again. The floor, in the same run: a
// plain QTreeView over a QStandardItemModel of the same tree (a section, its
// action row and 300 rows), reset and expanded, until it has painted; and,
// for scale, the same with the model's items made anew each time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "bench/paint_timing.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/shell/sidebar/sidebar_outline_view.h"
#include "ui/app/shell/sidebar/sidebar_view_controller.h"
#include "ui/app/tabs/scripted_page_view.h"
#include "ui/app/tabs/tab_manager.h"

namespace {

constexpr int tabCount = 300;
constexpr int rounds = 200;

// Microseconds from `reload` until `viewport` has painted, one per round.
std::vector<double> time(QWidget& viewport, const std::function<void()>& reload)
{
    return tavelin::bench::paintTimes(viewport, rounds, reload);
}

using tavelin::bench::percentile;

std::unique_ptr<QWidget> window()
{
    auto made = std::make_unique<QWidget>();
    made->resize(260, 800);
    auto* layout = new QVBoxLayout(made.get());
    layout->setContentsMargins(0, 0, 0, 0);
    return made;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavelin::common::prepareSymbolIcons();

    tavelin::tabs::test::ScriptedPageViews views;
    tavelin::tabs::TabManager::Services services;
    services.makePageView = views.factory();
    const std::shared_ptr<tavelin::tabs::TabManager> manager = tavelin::tabs::TabManager::create(std::move(services));
    for (int i = 0; i < tabCount; ++i)
        manager->open(QStringLiteral("https://site%1.test/").arg(i), i == 0, nullptr, std::nullopt,
                      tavelin::tabs::FirstVisit::record, false);

    const std::unique_ptr<QWidget> sidebarWindow = window();
    auto* sidebar = new tavelin::shell::SidebarViewController(*manager, false, {}, sidebarWindow.get());
    sidebarWindow->layout()->addWidget(sidebar);
    sidebarWindow->show();

    const std::unique_ptr<QWidget> plainWindow = window();
    QStandardItemModel plainModel;
    auto* plain = new QTreeView(plainWindow.get());
    plain->setModel(&plainModel);
    plain->setHeaderHidden(true);
    plainWindow->layout()->addWidget(plain);
    plainWindow->show();
    const auto rebuildPlain = [&] {
        plainModel.clear();
        auto* section = new QStandardItem(QStringLiteral("Tabs"));
        section->appendRow(new QStandardItem(QStringLiteral("New Tab")));
        for (const auto& tab : manager->tabs())
            section->appendRow(new QStandardItem(tab->displayTitle()));
        plainModel.appendRow(section);
        plain->expandAll();
    };

    // Interleaved in halves, so a change of load falls on both.
    const auto resetPlain = [&] {
        plain->reset();
        plain->expandAll();
    };
    rebuildPlain();

    std::vector<double> sidebarTimes, resetTimes, rebuildTimes;
    const auto add = [](std::vector<double>& to, const std::vector<double>& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    for (int half = 0; half < 2; ++half) {
        add(sidebarTimes, time(*sidebar->outlineView().viewport(), [&] { sidebar->reloadTabs(); }));
        add(resetTimes, time(*plain->viewport(), resetPlain));
        add(rebuildTimes, time(*plain->viewport(), rebuildPlain));
    }
    const auto line = [](const char* name, const std::vector<double>& times) {
        std::printf("%-46s %10.1f %10.1f %12.3f\n", name, percentile(times, 0.5), percentile(times, 0.9),
                    percentile(times, 0.5) / tabCount);
    };
    std::printf("%-46s %10s %10s %12s\n", "reload of 300 tabs until painted", "p50 us", "p90 us", "p50 us/row");
    line("sidebar reloadTabs()", sidebarTimes);
    line("QTreeView reset over a QStandardItemModel", resetTimes);
    line("the same with the model's items made anew", rebuildTimes);
    std::printf("%-46s %10.2f   (target <= 3)\n", "sidebar p50 / plain reset p50",
                percentile(sidebarTimes, 0.5) / percentile(resetTimes, 0.5));
    return 0;
}
