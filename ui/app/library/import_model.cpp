/*
 * Keeps the list of importable browser profiles and runs their imports, with every change of the
 * list made on the main thread. Both kinds of detection go through one rebuild, which numbers the
 * rows from 0 and bumps a generation counter when the list differs. An import takes a copy of its
 * row's data and the current generation into a pool job. The job's result is queued back to the
 * main thread and lands on its row only if the generation still matches, while the change
 * notifications go out either way.
 */
#include "ui/app/library/import_model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/notification_hub.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::library {

QString browserDisplayName(bindings::FfiBrowser browser)
{
    switch (browser) {
    case bindings::FfiBrowser::Chrome:
        return QStringLiteral("Google Chrome");
    case bindings::FfiBrowser::Arc:
        return QStringLiteral("Arc");
    case bindings::FfiBrowser::Helium:
        return QStringLiteral("Helium");
    case bindings::FfiBrowser::Safari:
        return QStringLiteral("Safari");
    case bindings::FfiBrowser::Chromium:
        return QStringLiteral("Chromium");
    }
    // Reached only by a value outside the cases above. With no default case, a compiler that warns
    // of unhandled enumerators points here when a browser is added.
    return QStringLiteral("Unknown browser");
}

QString describeImport(const bindings::FfiImportSummary& summary)
{
    QString text = QStringLiteral("Imported %1 bookmarks and %2 history visits.")
                       .arg(summary.bookmarksAdded)
                       .arg(summary.visitsAdded);
    // Both kinds share one count: 2 skipped bookmarks and 2 skipped visits read "4 were already
    // here."
    const std::uint64_t skipped = summary.bookmarksSkipped + summary.visitsSkipped;
    if (skipped > 0)
        text += QStringLiteral(" %1 were already here.").arg(skipped);
    return text;
}

QString ImportModel::Source::name() const
{
    QString name = browserDisplayName(source.browser);
    if (!source.profile.empty())
        name += QStringLiteral(" \u2013 ") + QString::fromStdString(source.profile);
    if (namesInstall && !source.install.empty())
        name += QStringLiteral(" (") + QString::fromStdString(source.install) + QStringLiteral(")");
    return name;
}

ImportModel::ImportModel(std::shared_ptr<tabs::Profile> profile, std::shared_ptr<tabs::NotificationHub> notifications,
                         QThreadPool& pool, Detector detector, QObject* parent)
    : QObject(parent),
      profile_(std::move(profile)),
      notifications_(std::move(notifications)),
      pool_(pool),
      detector_(detector ? std::move(detector) : Detector([] { return bindings::detectImportSources(); }))
{
    common::checkMainThread("ImportModel");
}

ImportModel::~ImportModel() = default;

// The pointer leads into sources_, so it is good only until a detection replaces the list.
const ImportModel::Source* ImportModel::source(int id) const
{
    for (const Source& each : sources_)
        if (each.id == id)
            return &each;
    return nullptr;
}

bool ImportModel::anyDone() const
{
    for (const Source& each : sources_)
        if (std::holds_alternative<Done>(each.status))
            return true;
    return false;
}

void ImportModel::detect()
{
    common::checkMainThread("ImportModel::detect");
    replaceSources({});
}

void ImportModel::detectAgain()
{
    common::checkMainThread("ImportModel::detectAgain");
    const bool running = std::any_of(sources_.begin(), sources_.end(),
                                     [](const Source& each) { return std::holds_alternative<Running>(each.status); });
    if (!running)
        replaceSources(sources_);
}

void ImportModel::replaceSources(const std::vector<Source>& earlier)
{
    std::vector<Source> found;
    int id = 0;
    // The detector's vector is held by the loop alone, so its elements can be moved out below.
    for (bindings::FfiImportSource& each : detector_()) {
        Status status = Idle{};
        // Tested before the earlier list is searched, so a profile that may not be read now does
        // not keep an old status.
        if (each.needsFullDiskAccess) {
            status = NeedsFullDiskAccess{QString::fromStdString(each.path)};
        } else if (const auto known = std::find_if(earlier.begin(), earlier.end(),
                                                   [&](const Source& old) { return old.source == each; });
                   known != earlier.end()) {
            status = known->status;
        }
        // Moved from only after the search above has compared it.
        found.push_back(Source{id++, std::move(each), std::move(status), false});
    }
    // The names are taken while namesInstall is still false everywhere, so equal ones collide. Two
    // rows reading "Chromium – Person 1" each count 2 and get the flag; a lone "Safari" counts 1
    // and does not.
    QStringList plain;
    for (const Source& each : found)
        plain << each.name();
    for (std::size_t i = 0; i < found.size(); ++i)
        found[i].namesInstall = plain.count(plain[static_cast<qsizetype>(i)]) > 1;
    // Statuses are compared too. A running row differs from its idle replacement, so detecting
    // during an import moves the generation on.
    if (found != sources_) {
        // `earlier` may be sources_ itself, as detectAgain passes it, so this must follow the last
        // read of it.
        sources_ = std::move(found);
        ++generation_;
        emit sourcesChanged();
    }
    if (!detected_) {
        detected_ = true;
        emit detectedChanged();
    }
}

void ImportModel::importSource(int id)
{
    common::checkMainThread("ImportModel::importSource");
    std::shared_ptr<bindings::TavelinStore> store = profile_ ? profile_->store() : nullptr;
    if (!store)
        return;
    const Source* found = source(id);
    if (!found || std::holds_alternative<Running>(found->status))
        return;
    // A copy, since the pool thread must not reach into sources_, which the main thread may
    // replace meanwhile.
    const bindings::FfiImportSource source = found->source;
    // Set before the job is queued, so a second call for this id stops at the check above.
    setStatus(id, Running{});
    // The answer comes back through the application object, which outlives
    // every model; the model itself may be gone by then.
    QPointer<ImportModel> self(this);
    // The job shares ownership of the store, which therefore lives until the import has ended.
    // `self` is only carried along here and first tested on the main thread.
    pool_.start([self, store, source, id, generation = generation_] {
        Status status = run(*store, source);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, generation, status = std::move(status)]() mutable {
                if (!self)
                    return;
                // A detection since then replaced the list: the result has no row.
                if (self->generation_ == generation)
                    self->setStatus(id, std::move(status));
                // Outside the generation check: the import may have changed the store even when
                // its row is gone.
                if (self->notifications_) {
                    self->notifications_->post(tabs::historyDidChange);
                    self->notifications_->post(tabs::bookmarksDidChange);
                }
            },
            Qt::QueuedConnection);
    });
}

ImportModel::Status ImportModel::run(bindings::TavelinStore& store, const bindings::FfiImportSource& source)
{
    // An exception leaving a pool job would end the program, so store errors and standard
    // exceptions become statuses here.
    try {
        return Done{store.importProfile(source, true, true)};
    } catch (const bindings::StoreError& error) {
        if (const auto* refused = std::get_if<bindings::StoreError::FullDiskAccessRequired>(&error.value()))
            return NeedsFullDiskAccess{QString::fromStdString(refused->path)};
        return Failed{QString::fromStdString(error.message())};
    } catch (const std::exception& error) {
        return Failed{QString::fromUtf8(error.what())};
    }
}

void ImportModel::setStatus(int id, Status status)
{
    for (Source& each : sources_) {
        if (each.id != id)
            continue;
        if (each.status == status)
            return;
        each.status = std::move(status);
        // Nothing reads `each` after the signal, since a slot may replace the list it belongs to.
        emit sourcesChanged();
        return;
    }
}

}  // namespace tavelin::library
