#pragma once
// The About window: the application's icon over its name, its version (with
// the build's name when the build has one), the licence of the engine it is
// built on and the data folder, each as plain text on one line of its own.
// One window, shown again when asked for. Identifiers as objectName:
// "about-window", "about-icon", "about-name", "about-version",
// "about-licence", "about-data".
//
// Threads: main thread only.

#include <QDialog>
#include <QString>

namespace tavelin::shell {

class AboutWindow final : public QDialog {
public:
    // `build` empty: the build has no name, and none is shown.
    AboutWindow(const QString& version, const QString& build, const QString& dataFolder, QWidget* parent = nullptr);
};

// "Version 0.1.0", then " (build)" when `build` is not empty.
[[nodiscard]] QString aboutVersionText(const QString& version, const QString& build);

}  // namespace tavelin::shell
