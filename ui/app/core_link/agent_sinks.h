#pragma once
// AgentSinks: the registry of the agent chats that run over the core, keyed
// by agent session id, through which the browser driver tells a chat which
// tab its agent works in. The agent panel registers a chat's sink once its
// session has started and removes it when the session ends.
//
// Threads: any. The registry takes its own lock for single map operations
// and never calls a sink while holding it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavelin::core_link {

// The part of a chat's event sink that the browser driver reaches.
class AgentTabSink {
public:
    virtual ~AgentTabSink() = default;
    // The chat's session works in `tab` now. Called on a core thread; must
    // not block and must not throw.
    virtual void tabActive(std::uint64_t tab) = 0;
};

class AgentSinks {
public:
    // Registers `sink` for `session`, replacing an earlier one.
    void add(const std::string& session, std::shared_ptr<AgentTabSink> sink);
    // Forgets the sink of `session`; nothing when none is registered.
    void remove(const std::string& session);
    // Tells the sink registered for `session` that it works in `tab`; a
    // session without a sink (a routine run, an ended chat) is told nothing.
    void tabActive(std::uint64_t tab, const std::string& session);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<AgentTabSink>> sinks_;
};

}  // namespace tavelin::core_link
