#pragma once
// The application's calls on its routine service: the scheduler started and
// the routines read for the agent panel, each logged under "routines".
//
// Threads: both block on the core; call them off the main thread.

#include <optional>

#include <QString>

#include "bindings_generated.h"
#include "core/base/log.h"
#include "ui/app/core_link/core_launcher.h"
#include "ui/app/panel/panel_records.h"

namespace tavelin::shell {

// The routine and sync services of a started core, or why the phone pane
// has none: the core's failure, else the error that making the routine
// service gave (logged "routines did not start: {message}"; no sync service
// without it), else the sync service's own (logged under "sync" as "phone
// sync did not start: {message}"; the routines are kept).
struct CoreServices {
    std::shared_ptr<bindings::RoutineService> routines;
    std::shared_ptr<bindings::SyncService> sync;
    QString unavailable;
};
[[nodiscard]] CoreServices makeCoreServices(const core_link::CoreStart& core, const std::string& version,
                                            const base::Log& log);

// start(): logs how many catch-up runs it recorded, or why it did not start.
// The service stays in use either way.
void startScheduler(bindings::RoutineServiceProtocol& routines, const base::Log& log);

// Every routine in the service's order with its schedule as a sentence ("On
// demand" without one, the text unchanged when no sentence fits, " · Paused"
// after a disabled one) and the number of approvals waiting; nothing, logged,
// when either read fails.
[[nodiscard]] std::optional<panel::RoutineDigest> readRoutines(bindings::RoutineServiceProtocol& routines,
                                                               const base::Log& log);

}  // namespace tavelin::shell
