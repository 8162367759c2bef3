/*
 * Looks up a session's sink in a map shared between threads and calls it; adding, removing and
 * finding each take the lock briefly.
 */
#include "ui/app/core_link/agent_sinks.h"

namespace tavelin::core_link {

void AgentSinks::add(const std::string& session, std::shared_ptr<AgentTabSink> sink)
{
    std::lock_guard lock(mutex_);
    sinks_[session] = std::move(sink);
}

void AgentSinks::remove(const std::string& session)
{
    std::lock_guard lock(mutex_);
    sinks_.erase(session);
}

void AgentSinks::tabActive(std::uint64_t tab, const std::string& session)
{
    // This copy keeps the sink alive through the call even if another thread removes its entry
    // meanwhile.
    std::shared_ptr<AgentTabSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (auto found = sinks_.find(session); found != sinks_.end())
            sink = found->second;
    }
    // Outside the lock: the sink takes locks of its own.
    if (sink)
        sink->tabActive(tab);
}

}  // namespace tavelin::core_link
