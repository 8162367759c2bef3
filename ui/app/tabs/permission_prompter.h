#pragma once
// PermissionPrompter: a window's answers to pages asking for the camera, the
// microphone, the location or notifications. It answers from what the user
// decided before for the site, else asks in a sheet on the window and
// remembers the answer, in memory only, per origin and permission, for as
// long as the window's tab manager lives.
//
// Threads: main thread only, asserted. Decisions are called there.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QLocale>
#include <QPointer>
#include <QString>

class QDialog;
class QWidget;

namespace tavelin::tabs {

class PermissionPrompter : public std::enable_shared_from_this<PermissionPrompter> {
public:
    // The permission bits, in the order a request is split and phrased.
    static constexpr unsigned order[] = {1, 2, 4, 8};  // camera, microphone, location, notifications
    // The objectName of every prompt's sheet.
    static constexpr char sheetName[] = "permissionSheet";

    [[nodiscard]] static std::shared_ptr<PermissionPrompter> create();

    // Answers a request for the bits of `permissions` from `origin`: denied at
    // once when any bit was denied before or there is no window, allowed at
    // once when every bit was allowed before, else asked in a sheet on
    // `window` for the undecided bits. `decision` is called at most once: not
    // at all when the sheet is ended from outside (dismiss, the quit). A
    // prompter gone before the answer still passes it on, remembering nothing.
    void request(unsigned permissions, const QString& origin, std::uint64_t promptID, QWidget* window,
                 std::function<void(bool allow)> decision);
    // Ends the sheet of a withdrawn prompt without an answer; an unknown id
    // or 0 does nothing.
    void dismiss(std::uint64_t promptID);

    // What was decided for an origin, by bit; empty when nothing.
    [[nodiscard]] std::map<unsigned, bool> decisions(const QString& origin) const;
    // The sheets shown for prompts that can be withdrawn.
    [[nodiscard]] const std::map<std::uint64_t, QPointer<QDialog>>& openPrompts() const { return openPrompts_; }

    // The bits of `order` set in `permissions`, in that order.
    [[nodiscard]] static std::vector<unsigned> parts(unsigned permissions);
    // What the site wants, ending in a full stop ("use your camera.").
    [[nodiscard]] static QString phrase(const std::vector<unsigned>& bits, const QLocale& locale = QLocale());
    // The origin's host, percent-encoded; the origin itself when it has none.
    [[nodiscard]] static QString siteName(const QString& origin);
    // The symbol for a bit's sheet.
    [[nodiscard]] static QString symbol(unsigned bit);

private:
    PermissionPrompter() = default;

    std::map<QString, std::map<unsigned, bool>> decisions_;
    std::map<std::uint64_t, QPointer<QDialog>> openPrompts_;
};

}  // namespace tavelin::tabs
