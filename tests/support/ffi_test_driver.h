#pragma once
// The user interface's browser driver for tests that reach the core only
// through its interface: an FfiBrowserDriver over one of the test drivers
// (the headless Chromium, or the in-memory fake), with approvals answered by
// a rule and recorded. Any thread, several at once.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bindings_generated.h"
#include "core/base/result.h"
#include "core/types/types.h"

namespace tavelin::test {

class ChromiumDriver;

class FfiTestDriver : public bindings::FfiBrowserDriver {
public:
    using ApprovalRule = std::function<bool(const bindings::FfiApprovalRequest&)>;

    explicit FfiTestDriver(std::shared_ptr<types::BrowserDriver> driver);

    std::vector<bindings::FfiTabInfo> listTabs() override;
    std::uint64_t openTab(const std::string& url, const bindings::FfiOpenTabOptions& options) override;
    void closeTab(std::uint64_t tab) override;
    void focusTab(std::uint64_t tab) override;
    std::string cdp(std::uint64_t tab, const std::string& method, const std::string& paramsJson) override;
    bool requestApproval(const bindings::FfiApprovalRequest& request) override;
    // Passed to the inner driver, which records it.
    void withdrawApproval(const std::string& id) override;
    void setAgentActivity(std::uint64_t tab, const std::optional<std::string>& session) override;

    // Decides every later approval; the default declines.
    void set_approval_rule(ApprovalRule rule);
    // Every approval asked for so far, in order.
    [[nodiscard]] std::vector<bindings::FfiApprovalRequest> approvals() const;

private:
    std::shared_ptr<types::BrowserDriver> driver_;
    mutable std::mutex mutex_;
    ApprovalRule rule_ = [](const bindings::FfiApprovalRequest&) { return false; };  // guarded by mutex_
    std::vector<bindings::FfiApprovalRequest> approvals_;                            // guarded by mutex_
};

// Over a headless Chromium of its own; fails as ChromiumDriver::launch does.
class FfiChromiumDriver final : public FfiTestDriver {
public:
    [[nodiscard]] static base::Result<std::shared_ptr<FfiChromiumDriver>> launch();

    explicit FfiChromiumDriver(std::shared_ptr<ChromiumDriver> chromium);

    [[nodiscard]] ChromiumDriver& chromium() const { return *chromium_; }

private:
    std::shared_ptr<ChromiumDriver> chromium_;
};

}  // namespace tavelin::test
