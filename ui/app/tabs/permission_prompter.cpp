/*
 * Answers a page's permission requests from what the user already told that origin, or asks in a
 * sheet on the window. A request's mask is split into bits, stored answers are looked up, and only
 * bits without one are put to the user. When the sheet finishes, its answer is stored for each of
 * those bits before the caller's callback runs. Dismissing a prompt by its ID closes the sheet
 * without storing or answering anything.
 */
#include "ui/app/tabs/permission_prompter.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/url.h"
#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/tabs/approval_sheet.h"

namespace tavelin::tabs {

namespace {

// Single-bit flags that combine in one mask, so camera with microphone is 3. The wording and icon
// code treats other bits as notifications.
constexpr unsigned camera = 1;
constexpr unsigned microphone = 2;
constexpr unsigned geolocation = 4;

// Escape (and closing) is the second button's answer, not QDialog's 0.
class PermissionDialog final : public QDialog {
public:
    using QDialog::QDialog;
    // QDialog sends Escape here. Going through done emits finished with the deny code, so request
    // stores a denial just as for the button.
    void reject() override { done(denyResponse); }
};

QLabel* sheetLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // The message contains text taken from the page's origin, so any markup in it must be shown
    // literally, not rendered.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A window-modal sheet of the window, so the quit finds it among the
// window's own dialogs, carrying the window's actions so its keys still work.
QDialog* makeSheet(QWidget& window, const QString& symbolName, const QString& message)
{
    auto* sheet = new PermissionDialog(&window);
    sheet->setObjectName(QString::fromLatin1(PermissionPrompter::sheetName));
    // The sheet deletes itself once it is done, so nobody else may delete it or rely on a plain
    // pointer to it afterwards.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    frameAsSheet(*sheet, window);

    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(sheet);
    icon->setObjectName(QStringLiteral("icon"));
    constexpr int iconSide = 48;
    icon->setPixmap(common::applySymbol(*icon, symbolName).pixmap(iconSide, iconSide));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    QLabel* title = sheetLabel(message, "message", sheet);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    texts->addWidget(sheetLabel(QStringLiteral("tavelin remembers your answer for this site until you quit."),
                                "informative", sheet));
    top->addLayout(texts, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* allow = new QPushButton(QStringLiteral("Allow"), sheet);
    auto* deny = new QPushButton(QStringLiteral("Don't Allow"), sheet);
    // Return presses neither: only a default button would take it.
    for (QPushButton* button : {deny, allow}) {
        // Qt turns autoDefault on for push buttons inside a dialog, so clearing the default flag
        // alone would not be enough.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    buttons->addWidget(deny);
    buttons->addWidget(allow);
    QObject::connect(allow, &QPushButton::clicked, sheet, [sheet] { sheet->done(approveResponse); });
    QObject::connect(deny, &QPushButton::clicked, sheet, [sheet] { sheet->done(denyResponse); });

    auto* layout = new QVBoxLayout(sheet);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addLayout(top);
    layout->addLayout(buttons);
    // Space presses the focused button, so the keyboard's starting choice is to refuse.
    deny->setFocus();
    // Returned before it is shown, so the caller can connect to finished first.
    return sheet;
}

}  // namespace

std::shared_ptr<PermissionPrompter> PermissionPrompter::create()
{
    common::checkMainThread("PermissionPrompter");
    // request uses weak_from_this, which is empty unless a shared_ptr owns the object, so
    // instances need to be made this way.
    return std::shared_ptr<PermissionPrompter>(new PermissionPrompter, common::MainThreadDeleter<PermissionPrompter>());
}

std::vector<unsigned> PermissionPrompter::parts(unsigned permissions)
{
    std::vector<unsigned> bits;
    // The result follows the sequence of `order`, which also decides the wording and which icon is
    // shown. The camera and microphone case in phrase matches only if camera comes first.
    for (unsigned bit : order)
        if (permissions & bit)
            bits.push_back(bit);
    return bits;
}

QString PermissionPrompter::phrase(const std::vector<unsigned>& bits, const QLocale& locale)
{
    // Only this exact pair gets the short wording. With location added, all three go through the
    // general list and each keeps its own verb.
    if (bits == std::vector<unsigned>{camera, microphone})
        return QStringLiteral("use your camera and microphone.");
    QStringList pieces;
    for (unsigned bit : bits) {
        switch (bit) {
        case camera:
            pieces << QStringLiteral("use your camera");
            break;
        case microphone:
            pieces << QStringLiteral("use your microphone");
            break;
        case geolocation:
            pieces << QStringLiteral("know your location");
            break;
        default:
            pieces << QStringLiteral("show notifications");
            break;
        }
    }
    // The locale supplies the joining words: in English, camera and location give "use your camera
    // and know your location."
    return locale.createSeparatedList(pieces) + u'.';
}

QString PermissionPrompter::siteName(const QString& origin)
{
    // Only the host is shown; an origin that does not parse or has no host is shown whole. Answers
    // are stored under the full origin, not this name.
    const auto parsed = base::parse_url(origin.toStdString());
    if (parsed && parsed->host && !parsed->host->empty())
        return QString::fromStdString(*parsed->host);
    return origin;
}

QString PermissionPrompter::symbol(unsigned bit)
{
    switch (bit) {
    case camera:
        return QStringLiteral("video");
    case microphone:
        return QStringLiteral("mic");
    case geolocation:
        return QStringLiteral("location");
    default:
        return QStringLiteral("bell");
    }
}

std::map<unsigned, bool> PermissionPrompter::decisions(const QString& origin) const
{
    // Looks up without inserting, so asking about an unknown origin leaves no empty entry behind.
    const auto it = decisions_.find(origin);
    return it == decisions_.end() ? std::map<unsigned, bool>{} : it->second;
}

// The callback runs before this returns when stored answers settle the request or there is no
// window, otherwise when the user answers. With mask 5 and camera already allowed, only location
// (4) is asked; with camera already denied, the whole request is refused without a sheet.
void PermissionPrompter::request(unsigned permissions, const QString& origin, std::uint64_t promptID, QWidget* window,
                                 std::function<void(bool)> decision)
{
    common::checkMainThread("PermissionPrompter");
    const std::map<unsigned, bool> known = decisions(origin);
    const std::vector<unsigned> bits = parts(permissions);
    std::vector<unsigned> pending;
    for (unsigned bit : bits) {
        const auto it = known.find(bit);
        if (it == known.end()) {
            pending.push_back(bit);
        } else if (!it->second) {
            // One denied bit denies the whole request.
            decision(false);
            return;
        }
    }
    if (pending.empty()) {
        decision(true);
        return;
    }
    if (!window) {
        // This refusal is not stored, so a later request with a window can still ask.
        decision(false);
        return;
    }

    QDialog* sheet =
        makeSheet(*window, symbol(pending.front()), siteName(origin) + QStringLiteral(" wants to ") + phrase(pending));
    // Prompts with ID 0 are not entered, so dismiss cannot find them.
    if (promptID != 0)
        openPrompts_[promptID] = sheet;
    // An open sheet must not keep the prompter alive. If the prompter has gone, the user's answer
    // still reaches the callback but is not stored.
    const std::weak_ptr<PermissionPrompter> weak = weak_from_this();
    QObject::connect(sheet, &QDialog::finished, sheet,
                     [weak, origin, promptID, pending, decision = std::move(decision)](int response) {
                         const std::shared_ptr<PermissionPrompter> self = weak.lock();
                         if (self && promptID != 0)
                             self->openPrompts_.erase(promptID);
                         // The prompt was withdrawn, so there is no user answer to store or pass
                         // on.
                         if (response == abortResponse)
                             return;
                         const bool allow = response == approveResponse;
                         // One answer covers all the bits asked about. It is stored first, so a
                         // new request made from within the callback already finds it.
                         if (self)
                             for (unsigned bit : pending)
                                 self->decisions_[origin][bit] = allow;
                         decision(allow);
                     });
    // Returns at once; the answer arrives through the handler connected above.
    sheet->open();
}

void PermissionPrompter::dismiss(std::uint64_t promptID)
{
    common::checkMainThread("PermissionPrompter");
    const auto it = openPrompts_.find(promptID);
    // An unknown ID is normal here, for instance when the user has already answered.
    if (it == openPrompts_.end())
        return;
    // Copied out because erasing the entry destroys the map's own pointer.
    const QPointer<QDialog> sheet = it->second;
    openPrompts_.erase(it);
    // A finished sheet is hidden but may not be deleted yet; calling done on it again would emit
    // finished a second time.
    if (sheet && sheet->isVisible())
        sheet->done(abortResponse);
}

}  // namespace tavelin::tabs
