#pragma once
// Where the tab model writes history. Until the profile store is joined the
// product records nothing (noHistory); tests record and can make writes fail.
//
// Threads: main thread only.

#include <memory>
#include <string>

#include "bindings_generated.h"
#include "core/base/result.h"

namespace tavelin::tabs {

class HistoryRecorder {
public:
    virtual ~HistoryRecorder() = default;
    virtual base::Result<void> recordVisit(const bindings::FfiVisit& visit) = 0;
    virtual base::Result<void> updateTitle(const std::string& url, const std::string& title) = 0;
};

// Accepts every write and keeps nothing.
[[nodiscard]] std::shared_ptr<HistoryRecorder> noHistory();

}  // namespace tavelin::tabs
