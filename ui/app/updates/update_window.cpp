/*
 * Builds one dialog with all its labels and buttons up front and then switches between an update
 * found, the newest version running and a failed check. Each of the show functions for these
 * results sets the texts and ends in showButtons(), which decides what is visible and which button
 * is the default. showStatus() changes just the status line and whether installing can be clicked.
 * The window performs no install itself; it emits signals for its owner to act on.
 */
#include "ui/app/updates/update_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavelin::updates {
namespace {

QLabel* plainLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // Feed texts are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The title arrives already translated and serves as the accessible name too, while `name` is a
// fixed identifier that does not vary with the language.
QPushButton* button(const QString& title, const char* name, QWidget* parent)
{
    auto* made = new QPushButton(title, parent);
    made->setObjectName(QString::fromLatin1(name));
    made->setAccessibleName(title);
    return made;
}

}  // namespace

UpdateWindow::UpdateWindow(QWidget* parent)
    : QDialog(parent),
      title_(plainLabel("update-title", this)),
      message_(plainLabel("update-message", this)),
      notes_(new QPlainTextEdit(this)),
      address_(plainLabel("update-address", this)),
      status_(plainLabel("update-status", this)),
      install_(button(tr("Install Update"), "install-update", this)),
      later_(button(tr("Later"), "later", this)),
      ok_(button(tr("OK"), "ok", this))
{
    setObjectName(QStringLiteral("update-window"));
    setWindowTitle(tr("Software Update"));
    // The window deletes itself once closed, so a plain pointer to it is not valid afterwards; it
    // must be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    notes_->setObjectName(QStringLiteral("update-notes"));
    notes_->setReadOnly(true);
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(later_);
    buttons->addWidget(install_);
    buttons->addWidget(ok_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_);
    layout->addWidget(message_);
    layout->addWidget(notes_, 1);
    layout->addWidget(address_);
    layout->addWidget(status_);
    layout->addLayout(buttons);
    resize(480, 320);

    connect(install_, &QPushButton::clicked, this, &UpdateWindow::installRequested);
    connect(later_, &QPushButton::clicked, this, [this] {
        // The signal goes out before close(), while the window is certainly still alive for its
        // receivers.
        emit laterRequested();
        close();
    });
    connect(ok_, &QPushButton::clicked, this, &QDialog::close);
    // Until a result is shown, only the OK button and the empty title and message are laid out.
    showButtons(false, false);
}

void UpdateWindow::showFound(const QString& version, const QString& ours, const QString& notes,
                             const std::optional<QString>& archiveAddress)
{
    title_->setText(tr("tavelin %1 is available").arg(version));
    message_->setText(tr("You have %1.").arg(ours));
    notes_->setPlainText(notes);
    address_->setText(
        archiveAddress ? tr("This user cannot replace the program's folder. Download it from: %1").arg(*archiveAddress)
                       : QString());
    // Must come before showButtons(), which shows the status line whenever it still holds text.
    status_->clear();
    // An archive address means this user cannot install, so having one turns the install button
    // off and the address line on.
    showButtons(true, !archiveAddress);
}

void UpdateWindow::showNewest(const QString& ours)
{
    title_->setText(tr("You're up to date"));
    message_->setText(tr("tavelin %1 is the newest version.").arg(ours));
    showButtons(false, false);
}

void UpdateWindow::showError(const QString& error)
{
    title_->setText(tr("The update check failed"));
    message_->setText(error);
    showButtons(false, false);
}

void UpdateWindow::showStatus(const QString& text, bool busy)
{
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
    install_->setEnabled(!busy);
}

// Picks the visible parts from two flags. (true, true) gives the notes, Later and a default
// Install; (true, false) gives the notes, the address and a default Later; with found false there
// is only OK, whatever canInstall says.
void UpdateWindow::showButtons(bool found, bool canInstall)
{
    notes_->setVisible(found);
    address_->setVisible(found && !canInstall);
    status_->setVisible(!status_->text().isEmpty());
    install_->setVisible(found && canInstall);
    // Undoes the disabling that an earlier busy showStatus() may have left behind.
    install_->setEnabled(true);
    later_->setVisible(found);
    ok_->setVisible(!found);
    (found && canInstall ? install_ : found ? later_ : ok_)->setDefault(true);
}

}  // namespace tavelin::updates
