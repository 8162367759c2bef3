#pragma once
// A tab sink for tests that keeps every tab it is told of, in order.

#include <cstdint>
#include <vector>

#include "ui/app/core_link/agent_sinks.h"

namespace tavelin::core_link {

class RecordingSink : public AgentTabSink {
public:
    void tabActive(std::uint64_t tab) override { tabs.push_back(tab); }
    std::vector<std::uint64_t> tabs;
};

}  // namespace tavelin::core_link
