#pragma once
// The update window of the user-initiated check: an update found (its notes
// as plain text, "Install Update" and "Later", or the archive's address when
// this user cannot install it), the newest version already running, or the
// check's error. Identifiers as objectName: "update-window", "update-title",
// "update-message", "update-notes", "update-address", "update-status",
// "install-update", "later", "ok".
//
// Threads: main thread only.

#include <optional>

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tavelin::updates {

class UpdateWindow final : public QDialog {
    Q_OBJECT

public:
    explicit UpdateWindow(QWidget* parent = nullptr);

    // `archiveAddress` set: this user cannot install here, so the window
    // gives the address instead of "Install Update".
    void showFound(const QString& version, const QString& ours, const QString& notes,
                   const std::optional<QString>& archiveAddress);
    void showNewest(const QString& ours);
    void showError(const QString& error);
    // A line under the notes ("Downloading…", an install's error); `busy`
    // disables "Install Update".
    void showStatus(const QString& text, bool busy);

signals:
    void installRequested();
    void laterRequested();

private:
    void showButtons(bool found, bool canInstall);

    QLabel* title_;
    QLabel* message_;
    QPlainTextEdit* notes_;
    QLabel* address_;
    QLabel* status_;
    QPushButton* install_;
    QPushButton* later_;
    QPushButton* ok_;
};

}  // namespace tavelin::updates
