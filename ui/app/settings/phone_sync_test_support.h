#pragma once
// For the phone pane's tests: a real core over the in-memory browser with
// its routine and sync services on a temporary folder, and an executor whose
// work the test can wait out.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include <QThreadPool>

#include "bindings_generated.h"
#include "tests/support/temp_dir.h"
#include "ui/app/settings/phone_sync_model.h"

namespace tavelin::settings::test {

class SyncCore {
public:
    SyncCore();
    ~SyncCore();

    [[nodiscard]] std::filesystem::path data() const { return dir.path() / "data"; }

    ::tavelin::test::TempDir dir;
    std::shared_ptr<bindings::TavelinCore> core;
    std::shared_ptr<bindings::RoutineService> routines;
    std::shared_ptr<bindings::SyncService> service;
};

// Runs work on a pool of its own; settle() returns once no work is left
// and every reply has been handled on the main thread.
class SettlingExecutor {
public:
    [[nodiscard]] PhoneSyncModel::Executor executor();
    void settle();

private:
    QThreadPool pool_;
    std::atomic<int> started_{0};
};

}  // namespace tavelin::settings::test
