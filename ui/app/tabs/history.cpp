/*
 * Supplies the tab model's history recorders: one drops what it is given, the other runs each
 * write against a profile's store. Callers see only the shared interface, through the two
 * factories at the end.
 */
#include "ui/app/tabs/history.h"

#include "ui/app/tabs/profile.h"

namespace tavelin::tabs {

namespace {

class NoHistory final : public HistoryRecorder {
public:
    // False because nothing was stored, which is what the interface's result means.
    bool recordVisit(const bindings::FfiVisit&) override { return false; }
    void updateTitle(const std::string&, const std::string&) override {}
};

class ProfileHistory final : public HistoryRecorder {
public:
    explicit ProfileHistory(std::shared_ptr<Profile> profile) : profile_(std::move(profile)) {}

    bool recordVisit(const bindings::FfiVisit& visit) override
    {
        // Only whether run() came back with a value counts: an empty result means the write
        // failed.
        return profile_
            ->run("recording a visit", [&](bindings::TavelinStore& store) { return store.recordVisit(visit); })
            .has_value();
    }

    void updateTitle(const std::string& url, const std::string& title) override
    {
        profile_->run("updating a title", [&](bindings::TavelinStore& store) { store.updateTitle(url, title); });
    }

private:
    // Shared ownership keeps the profile alive for as long as a recorder may write to it.
    const std::shared_ptr<Profile> profile_;
};

}  // namespace

std::shared_ptr<HistoryRecorder> noHistory()
{
    return std::make_shared<NoHistory>();
}

std::shared_ptr<HistoryRecorder> profileHistory(std::shared_ptr<Profile> profile)
{
    return std::make_shared<ProfileHistory>(std::move(profile));
}

}  // namespace tavelin::tabs
