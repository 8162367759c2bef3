/*
 * Builds the routine and phone sync services on a started core, starts the scheduler and turns the
 * stored routines into the agent panel's digest. Sync is made from the routine service, so the
 * order is fixed and a failure of the first leaves both out. The scheduler and the digest work on
 * that routine service, and a RoutineError from it ends in the log.
 */
#include "ui/app/shell/routine_steps.h"

#include <string>

#include "ui/app/settings/phone_sync_model.h"

namespace tavelin::shell {

CoreServices makeCoreServices(const core_link::CoreStart& core, const std::string& version, const base::Log& log)
{
    if (!core)
        return {nullptr, nullptr, QString::fromStdString(core.error().message)};
    std::shared_ptr<bindings::RoutineService> routines;
    try {
        routines = bindings::RoutineService::create(*core);
    } catch (const std::exception& e) {
        const QString message = settings::SyncFailure(e).message;
        log.error("routines did not start: " + message.toStdString());
        return {nullptr, nullptr, message};
    }
    // The phone is an extra: routines run without it.
    try {
        auto sync = bindings::SyncService::create(routines, version);
        // The pointer is moved only once sync exists; if create throws, the handler below still
        // holds the routines to return.
        return {std::move(routines), std::move(sync), {}};
    } catch (const std::exception& e) {
        const QString message = settings::SyncFailure(e).message;
        log.with_category("sync").error("phone sync did not start: " + message.toStdString());
        return {std::move(routines), nullptr, message};
    }
}

void startScheduler(bindings::RoutineServiceProtocol& routines, const base::Log& log)
{
    try {
        const auto caughtUp = routines.start();
        log.info("routines started; catch-up recorded " + std::to_string(caughtUp.size()) + " runs");
    } catch (const bindings::RoutineError& e) {
        // Only RoutineError is handled; another exception would reach the caller.
        log.error("routines did not start: " + e.message());
    }
}

std::optional<panel::RoutineDigest> readRoutines(bindings::RoutineServiceProtocol& routines, const base::Log& log)
{
    try {
        panel::RoutineDigest digest;
        for (const bindings::FfiRoutine& routine : routines.listRoutines()) {
            QString text = QStringLiteral("On demand");
            if (routine.schedule) {
                const QString schedule = QString::fromStdString(*routine.schedule);
                // Interval form first, then cron: "@every 15m" becomes "Every 15 minutes".
                std::optional<QString> sentence = panel::AgentRoutine::describeEvery(schedule);
                if (!sentence)
                    sentence = panel::AgentRoutine::describeCron(schedule);
                text = sentence.value_or(schedule);
            }
            if (!routine.enabled)
                text += QStringLiteral(" \u00b7 Paused");
            digest.routines.push_back(
                {QString::fromStdString(routine.id), QString::fromStdString(routine.name), std::move(text)});
        }
        // Both reads share one try, so a failure here also discards the routines gathered above.
        digest.pendingApprovals = static_cast<int>(routines.pendingApprovals().size());
        return digest;
    } catch (const bindings::RoutineError& e) {
        log.error("routines did not load: " + e.message());
        return std::nullopt;
    }
}

}  // namespace tavelin::shell
