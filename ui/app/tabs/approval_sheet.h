#pragma once
// ApprovalSheet asks the user to approve or deny one risky agent action, as a
// window-modal warning dialog of our own over a window, and reports exactly
// one answer through its completion.
//
// Threads: main thread only; created, answered, dismissed and released there
// (a last release elsewhere is carried over to the main thread).

#include <chrono>
#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "ui/app/tabs/browser_driving.h"

class QWidget;

namespace tavelin::tabs {

// The dialog's result codes: the first button's, the second's, and the one a
// dismissed sheet ends with.
inline constexpr int approveResponse = 1000;
inline constexpr int denyResponse = 1001;
inline constexpr int abortResponse = -1001;

// Makes `dialog` a sheet of `window`: window-modal, one size (no minimise or
// maximise), titled only with the application's name (the message stands in
// the sheet), carrying the window's actions so their keys still work.
void frameAsSheet(QDialog& dialog, QWidget& window);
// Sizes `dialog` and centres it over the window's page area while that is
// shown, else over the window.
void centreOverPage(QDialog& dialog, QWidget& window);

class ApprovalSheet {
public:
    // How long a purchase's or sign-in's Approve button stays disabled.
    static constexpr std::chrono::milliseconds defaultApproveDelay{1200};

    // Shows `request` on `window` and returns at once. The completion runs
    // once, on the main thread: true for Approve, false for anything else
    // (Deny, Escape, dismiss(), the dialog closing with its window).
    [[nodiscard]] static std::shared_ptr<ApprovalSheet> present(
        const ApprovalRequest& request, QWidget& window, std::function<void(bool approved)> completion,
        std::chrono::milliseconds approveDelay = defaultApproveDelay);

    ~ApprovalSheet();

    // Ends a sheet still shown with abortResponse; a completion still pending
    // is called with false. An answered sheet is only closed.
    void dismiss();

    // The dialog while it is shown (for tests and the window's sheet list).
    [[nodiscard]] QDialog* alert() const { return alert_; }

private:
    struct Pending;
    ApprovalSheet() = default;

    QPointer<QDialog> alert_;
    std::shared_ptr<Pending> completion_;
};

// Who asks, from a requestedBy text: "panel:" and an agent kind gives its name
// ("panel:codex" gives "Codex"), "routine:" anything gives "A routine", any
// other "source:name" gives the name, and a text without two non-empty pieces
// around its first colon is shown as it is.
[[nodiscard]] QString approvalRequesterName(const QString& requestedBy);

// The symbol the sheet shows for the request's kind.
[[nodiscard]] QString approvalSymbol(ApprovalKind kind);

// The sheet's informative text for the request's kind, requester and origin.
[[nodiscard]] QString approvalDetail(const ApprovalRequest& request);

}  // namespace tavelin::tabs
