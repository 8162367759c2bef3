/*
 * Builds a real core with its routine and sync services, takes them down in a fixed order, and
 * runs the model's work on a pool that a test can wait out.
 */
#include "ui/app/settings/phone_sync_test_support.h"

#include <QCoreApplication>

#include "tests/support/fake_browser_driver.h"
#include "tests/support/ffi_test_driver.h"

namespace tavelin::settings::test {

SyncCore::SyncCore()
{
    core = bindings::TavelinCore::create(
        std::make_shared<::tavelin::test::FfiTestDriver>(std::make_shared<::tavelin::test::FakeBrowserDriver>()),
        bindings::FfiCoreConfig{data().string(), std::string(TAVELIN_BIN_DIR) + "/tavelin-mcp"});
    routines = bindings::RoutineService::create(core);
    service = bindings::SyncService::create(routines, "1.2.3");
}

SyncCore::~SyncCore()
{
    service.reset();
    core->shutdown();
    routines->stop();
    routines.reset();
    core.reset();
}

PhoneSyncModel::Executor SettlingExecutor::executor()
{
    return [this](std::function<void()> work) {
        ++started_;
        pool_.start(std::move(work));
    };
}

void SettlingExecutor::settle()
{
    // Handling a reply may start more work, so the loop ends only after a round in which started_
    // did not move.
    int seen = -1;
    while (seen != started_) {
        seen = started_;
        pool_.waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

}  // namespace tavelin::settings::test
