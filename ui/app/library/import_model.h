#pragma once
// ImportModel: the other browsers' profiles found on this computer, each with
// the status of its import in this run. Detection asks the store at once;
// each import runs on a thread pool and reports back to the main thread,
// where every change of the model is made. Signals come only for real
// changes. Every finished import, failed or not, posts both change
// notifications so the library windows reload.
//
// Threads: main thread only (asserted); the imports themselves run on the
// pool given.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QString>

#include "bindings_generated.h"

class QThreadPool;

namespace tavelin::tabs {
class NotificationHub;
class Profile;
}  // namespace tavelin::tabs

namespace tavelin::library {

class ImportModel final : public QObject {
    Q_OBJECT

public:
    // The last import finished with this summary.
    struct Done {
        bindings::FfiImportSummary summary;
        friend bool operator==(const Done&, const Done&) = default;
    };
    // The last import failed; `message` is the store's text.
    struct Failed {
        QString message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // Not imported in this run.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Running {
        friend bool operator==(const Running&, const Running&) = default;
    };
    // This user may not read the profile's files; `path` is the file or
    // folder refused.
    struct NeedsFullDiskAccess {
        QString path;
        friend bool operator==(const NeedsFullDiskAccess&, const NeedsFullDiskAccess&) = default;
    };
    using Status = std::variant<Done, Failed, Idle, Running, NeedsFullDiskAccess>;

    struct Source {
        // The profile's position in the detection that found it.
        int id = 0;
        // As the store reported it; handed back unchanged to the import.
        bindings::FfiImportSource source;
        Status status = Idle{};
        // Another source of the detection reads the same (Debian's and Snap's
        // Chromium both have a "Person 1"): the name says the install.
        bool namesInstall = false;

        // The browser's name, then " – " and the profile's name when it has
        // one, then " (Snap)" or its like when namesInstall and the profile
        // belongs to such an install.
        [[nodiscard]] QString name() const;
        friend bool operator==(const Source&, const Source&) = default;
    };

    using Detector = std::function<std::vector<bindings::FfiImportSource>()>;

    // Starts with no sources, not detected. `profile` and `notifications`
    // may be null (no store: imports do nothing; no hub: nothing posted).
    // `pool` runs the imports and must outlive every import started.
    // `detector` finds the profiles; the store's detection by default.
    ImportModel(std::shared_ptr<tabs::Profile> profile, std::shared_ptr<tabs::NotificationHub> notifications,
                QThreadPool& pool, Detector detector = {}, QObject* parent = nullptr);
    ~ImportModel() override;

    [[nodiscard]] const std::vector<Source>& sources() const { return sources_; }
    [[nodiscard]] bool detected() const { return detected_; }
    // The first source with `id`; null when there is none.
    [[nodiscard]] const Source* source(int id) const;
    // True when some source's last import succeeded.
    [[nodiscard]] bool anyDone() const;

    // Replaces the sources with what the detection finds now, each idle or
    // needing access; statuses of earlier ones, running ones too, are dropped
    // (their results are then dropped as they come).
    void detect();
    // Detection anew, for profiles made since (the Import pane shown again):
    // a source found before keeps its status; nothing while an import runs,
    // whose result would lose its row.
    void detectAgain();
    // Starts importing source `id`, bookmarks and history. Nothing without a
    // store, for an unknown id, or while that source is running.
    void importSource(int id);

    // The import itself, on any thread: its status once it has ended.
    [[nodiscard]] static Status run(bindings::TavelinStore& store, const bindings::FfiImportSource& source);

signals:
    void sourcesChanged();
    void detectedChanged();

private:
    // The sources detection finds now; one equal to a source of `earlier`
    // takes its status.
    void replaceSources(const std::vector<Source>& earlier);
    void setStatus(int id, Status status);

    std::shared_ptr<tabs::Profile> profile_;
    std::shared_ptr<tabs::NotificationHub> notifications_;
    QThreadPool& pool_;
    Detector detector_;
    std::vector<Source> sources_;
    // Bumped whenever a detection replaces the sources.
    int generation_ = 0;
    bool detected_ = false;
};

// The browser's display name: "Google Chrome", "Arc", "Helium", "Safari",
// "Chromium".
[[nodiscard]] QString browserDisplayName(bindings::FfiBrowser browser);

// "Imported {b} bookmarks and {v} history visits.", then " {n} were already
// here." when n, the skipped bookmarks and visits, is above 0.
[[nodiscard]] QString describeImport(const bindings::FfiImportSummary& summary);

}  // namespace tavelin::library
