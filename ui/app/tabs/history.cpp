#include "ui/app/tabs/history.h"

namespace tavelin::tabs {

namespace {

class NoHistory final : public HistoryRecorder {
public:
    base::Result<void> recordVisit(const bindings::FfiVisit&) override { return {}; }
    base::Result<void> updateTitle(const std::string&, const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<HistoryRecorder> noHistory() { return std::make_shared<NoHistory>(); }

}  // namespace tavelin::tabs
