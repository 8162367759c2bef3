/*
 * Sits between the core, the tab manager and the dialogs of the application. One class forwards
 * driving calls and reports approval requests on the way; the other two are event filters on the
 * application object, one pressing buttons and one reporting dialogs. Both filters need a live
 * QApplication and let events continue to their targets.
 */
#include "tests/support/apphost_driving.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include "ui/app/tabs/permission_prompter.h"

namespace tavelin::test {

ShowingApprovals::ShowingApprovals(std::shared_ptr<tabs::BrowserDriving> inner,
                                   std::function<void(const tabs::ApprovalRequest&)> show)
    : inner_(std::move(inner)), show_(std::move(show))
{
}

std::vector<tabs::TabInfo> ShowingApprovals::listTabs()
{
    return inner_->listTabs();
}

tabs::DriverResult<tabs::TabID> ShowingApprovals::openTab(const std::string& url, const tabs::OpenTabOptions& options)
{
    return inner_->openTab(url, options);
}

tabs::DriverResult<void> ShowingApprovals::closeTab(tabs::TabID tab)
{
    return inner_->closeTab(tab);
}

tabs::DriverResult<void> ShowingApprovals::focusTab(tabs::TabID tab)
{
    return inner_->focusTab(tab);
}

tabs::DriverResult<std::string> ShowingApprovals::cdp(tabs::TabID tab, const std::string& method,
                                                      const std::string& paramsJSON)
{
    return inner_->cdp(tab, method, paramsJSON);
}

// Shown first because the inner call is what asks the user: the report is out before an answer can
// come.
bool ShowingApprovals::requestApproval(const tabs::ApprovalRequest& request)
{
    show_(request);
    return inner_->requestApproval(request);
}

void ShowingApprovals::withdrawApproval(const std::string& id)
{
    inner_->withdrawApproval(id);
}

void ShowingApprovals::setAgentActivity(tabs::TabID tab, const std::optional<std::string>& session)
{
    inner_->setAgentActivity(tab, session);
}

SheetAnswerer::SheetAnswerer(bool approve, std::function<void(const QString&)> permission)
    : approve_(approve), permission_(std::move(permission))
{
    qApp->installEventFilter(this);
}

SheetAnswerer::~SheetAnswerer()
{
    qApp->removeEventFilter(this);
}

// Two events lead to an answer: a dialog being shown, and a button inside a dialog turning
// enabled. The second is needed because answer() skips a disabled button, so an Approve that
// starts disabled is pressed only when it becomes available.
bool SheetAnswerer::eventFilter(QObject* watched, QEvent* event)
{
    // The type first: the filter also sees events of objects being built or
    // torn down, which must not be touched.
    if ((event->type() != QEvent::Show && event->type() != QEvent::EnabledChange) || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Show && qobject_cast<QDialog*>(widget)) {
        // After the show has finished, as a user's click would come.
        QTimer::singleShot(0, this, [this, sheet = QPointer<QWidget>(widget)] {
            if (sheet)
                answer(sheet);
        });
    } else if (event->type() == QEvent::EnabledChange && qobject_cast<QAbstractButton*>(widget) &&
               widget->isEnabled() && qobject_cast<QDialog*>(widget->window())) {
        QTimer::singleShot(0, this, [this, sheet = QPointer<QWidget>(widget->window())] {
            if (sheet)
                answer(sheet);
        });
    }
    return false;
}

void SheetAnswerer::answer(QWidget* sheet)
{
    // Several calls can be queued for one sheet; a later one finds it already closed by an earlier
    // click.
    if (!sheet->isVisible())
        return;
    const bool asksPermission = sheet->objectName() == QLatin1String(tabs::PermissionPrompter::sheetName);
    if (asksPermission && permission_)
        if (auto* message = sheet->findChild<QLabel*>(QStringLiteral("message")))
            permission_(message->text());
    // The object name separates a site's permission sheet from an approval sheet, as their buttons
    // are worded differently.
    const QString wanted = asksPermission ? (approve_ ? QStringLiteral("Allow") : QStringLiteral("Don't Allow"))
                                          : (approve_ ? QStringLiteral("Approve") : QStringLiteral("Deny"));
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>()) {
        // Removes the keyboard mnemonic from a copy of the text, so "&Approve" matches "Approve".
        // A dialog without the wanted button is left alone.
        if (QString(button->text()).remove(QLatin1Char('&')) == wanted && button->isEnabled()) {
            button->click();
            // Stops at once, since the click may close the sheet and its buttons should not be
            // touched after that.
            return;
        }
    }
}

namespace {

// Empty when the dialog has no label named "message", so such dialogs are still reported.
QString messageOf(const QDialog& dialog)
{
    auto* message = dialog.findChild<QLabel*>(QStringLiteral("message"));
    return message ? message->text() : QString();
}

}  // namespace

SheetWatcher::SheetWatcher(std::function<void(const QString&)> shown, std::function<void(const QString&, int)> ended)
    : shown_(std::move(shown)), ended_(std::move(ended))
{
    qApp->installEventFilter(this);
}

SheetWatcher::~SheetWatcher()
{
    qApp->removeEventFilter(this);
}

bool SheetWatcher::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Show || !watched->isWidgetType())
        return false;
    auto* dialog = qobject_cast<QDialog*>(static_cast<QWidget*>(watched));
    // A dialog shown again keeps its one connection.
    if (dialog == nullptr || dialog->property("tavelinWatched").toBool())
        return false;
    dialog->setProperty("tavelinWatched", true);
    shown_(messageOf(*dialog));
    // The message is read again at the end, so a text changed while the dialog was open is
    // reported as it last stood. With `this` as context the connection ends with the watcher.
    QObject::connect(dialog, &QDialog::finished, this,
                     [this, dialog](int result) { ended_(messageOf(*dialog), result); });
    return false;
}

}  // namespace tavelin::test
