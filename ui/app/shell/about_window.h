#pragma once
// The About window: the application's name, its version with the build's
// name, the licence of the engine it is built on and the data folder, each
// as plain text on a line of its own. One window, shown again when asked
// for. Identifiers as objectName: "about-window", "about-name",
// "about-version", "about-licence", "about-data".
//
// Threads: main thread only.

#include <QDialog>
#include <QString>

namespace tavelin::shell {

class AboutWindow final : public QDialog {
public:
    AboutWindow(const QString& version, const QString& build, const QString& dataFolder, QWidget* parent = nullptr);
};

}  // namespace tavelin::shell
