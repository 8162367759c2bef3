#pragma once
// Where the tab model writes history: the profile store through
// Profile::run, whose failures are logged there; tests record and can make
// writes fail.
//
// Threads: main thread only.

#include <memory>
#include <string>

#include "bindings_generated.h"

namespace tavelin::tabs {

class Profile;

class HistoryRecorder {
public:
    virtual ~HistoryRecorder() = default;
    // True once the visit is stored; a failure is the recorder's to report.
    virtual bool recordVisit(const bindings::FfiVisit& visit) = 0;
    virtual void updateTitle(const std::string& url, const std::string& title) = 0;
};

// Keeps nothing, for windows made without a profile (engine-free tests).
[[nodiscard]] std::shared_ptr<HistoryRecorder> noHistory();

// Writes through `profile` ("recording a visit", "updating a title").
[[nodiscard]] std::shared_ptr<HistoryRecorder> profileHistory(std::shared_ptr<Profile> profile);

}  // namespace tavelin::tabs
