#include "ui/app/core_link/agent_sinks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/app/core_link/recording_tab_sink.h"

namespace tavelin::core_link {
namespace {

TEST(AgentSinks, TellsOnlyTheSinkOfTheNamedSession)
{
    AgentSinks sinks;
    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    sinks.add("agent-1", first);
    sinks.add("agent-2", second);

    sinks.tabActive(5, "agent-1");
    sinks.tabActive(6, "routine-1");  // no chat: a routine run
    sinks.tabActive(7, "");
    sinks.tabActive(8, "agent-2");
    sinks.tabActive(8, "agent-2");  // repeats are the sink's business

    EXPECT_EQ(first->tabs, (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(second->tabs, (std::vector<std::uint64_t>{8, 8}));
}

TEST(AgentSinks, ARemovedOrReplacedSinkHearsNothingMore)
{
    AgentSinks sinks;
    auto old = std::make_shared<RecordingSink>();
    auto replacement = std::make_shared<RecordingSink>();
    auto ended = std::make_shared<RecordingSink>();
    sinks.add("agent-1", old);
    sinks.add("agent-1", replacement);
    sinks.add("agent-2", ended);
    sinks.remove("agent-2");
    sinks.remove("agent-3");  // never registered

    sinks.tabActive(1, "agent-1");
    sinks.tabActive(2, "agent-2");

    EXPECT_TRUE(old->tabs.empty());
    EXPECT_EQ(replacement->tabs, (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(ended->tabs.empty());
}

// A chat that ends while it is being told (its sink leaves the registry
// from inside the call) must not deadlock: the lock is not held then.
class LeavingSink : public AgentTabSink {
public:
    LeavingSink(AgentSinks& sinks, std::string session) : sinks_(sinks), session_(std::move(session)) {}
    void tabActive(std::uint64_t tab) override
    {
        sinks_.remove(session_);
        tabs.push_back(tab);
    }
    std::vector<std::uint64_t> tabs;

private:
    AgentSinks& sinks_;
    std::string session_;
};

TEST(AgentSinks, CallsTheSinkOutsideTheRegistryLock)
{
    AgentSinks sinks;
    auto sink = std::make_shared<LeavingSink>(sinks, "agent-1");
    sinks.add("agent-1", sink);
    std::weak_ptr<LeavingSink> watch = sink;
    sink.reset();

    sinks.tabActive(3, "agent-1");
    sinks.tabActive(4, "agent-1");

    // The registry kept the sink alive for the call that removed it, then let go.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tavelin::core_link
