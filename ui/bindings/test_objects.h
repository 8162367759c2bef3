/*
 * Both classes put their counter ahead of everything else: a call first bumps `calls`, then runs a
 * hook, gives a fixed answer or stores its argument. TestDriver keeps nothing but that counter and
 * its hooks, while TestEvents keeps what it was told in vectors guarded by a mutex. The counters
 * are atomic, so calls may come from other threads than the one reading them.
 */
#pragma once
// A driver and an events sink for the bindings' tests: each answer is a
// hook the test sets, and every call is counted.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/bindings/bindings.h"

namespace tavelin::bindings::testing {

class TestDriver : public FfiBrowserDriver {
public:
    // The default hooks are callable, so a test sets just those it cares about. An emptied
    // std::function would throw std::bad_function_call here.
    std::function<std::vector<FfiTabInfo>()> onListTabs = [] { return std::vector<FfiTabInfo>{}; };
    std::function<std::uint64_t(const std::string&, const FfiOpenTabOptions&)> onOpenTab =
        [](const std::string&, const FfiOpenTabOptions&) { return std::uint64_t{1}; };
    std::function<void(std::uint64_t)> onCloseTab = [](std::uint64_t) {};
    std::function<std::string(std::uint64_t, const std::string&, const std::string&)> onCdp =
        [](std::uint64_t, const std::string&, const std::string&) { return std::string("{}"); };
    std::function<bool(const FfiApprovalRequest&)> onRequestApproval = [](const FfiApprovalRequest&) { return false; };
    // One total over all the methods, not a count per method.
    std::atomic<int> calls{0};

    std::vector<FfiTabInfo> listTabs() override
    {
        ++calls;
        return onListTabs();
    }
    std::uint64_t openTab(const std::string& url, const FfiOpenTabOptions& options) override
    {
        ++calls;
        return onOpenTab(url, options);
    }
    void closeTab(std::uint64_t tab) override
    {
        ++calls;
        onCloseTab(tab);
    }
    void focusTab(std::uint64_t) override { ++calls; }
    std::string cdp(std::uint64_t tab, const std::string& method, const std::string& params) override
    {
        ++calls;
        return onCdp(tab, method, params);
    }
    bool requestApproval(const FfiApprovalRequest& request) override
    {
        ++calls;
        return onRequestApproval(request);
    }
    void setAgentActivity(std::uint64_t, const std::optional<std::string>&) override { ++calls; }
    void withdrawApproval(const std::string&) override { ++calls; }
};

class TestEvents : public FfiAgentEvents {
public:
    // Public so that a test can hold it while reading `texts` or `toolCalls`.
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<FfiToolCallEvent> toolCalls;
    std::atomic<int> calls{0};

    void onMessageChunk(const std::string& text) override { record(text); }
    void onThoughtChunk(const std::string& text) override { record(text); }
    void onToolCall(const FfiToolCallEvent& event) override
    {
        // Counted before the event is stored: a test that waits on `calls` may still find the
        // vector one short.
        ++calls;
        std::lock_guard lock(mutex);
        toolCalls.push_back(event);
    }
    FfiPermissionDecision onPermissionRequest(const FfiPermissionPrompt&) override
    {
        ++calls;
        return {FfiPermissionDecision::Cancelled{}};
    }
    void onTurnEnd(FfiStopReason) override { ++calls; }
    void onError(const std::string& message) override { record(message); }
    void onToolCallImage(const std::string&, const std::string&) override { ++calls; }
    void onOutputFile(const std::string& path) override { record(path); }

private:
    // Messages, thoughts, errors and output paths all land in `texts`, in order of arrival and
    // with no mark of their kind.
    void record(const std::string& text)
    {
        ++calls;
        std::lock_guard lock(mutex);
        texts.push_back(text);
    }
};

}  // namespace tavelin::bindings::testing
