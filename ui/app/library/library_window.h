#pragma once
// LibraryWindow: what the History, Bookmarks and Settings windows share. An
// ordinary window made once and kept (closing hides it), with the
// application's menus (attached by the application), its frame kept in the
// settings under its own key, sheets that carry the application's commands,
// and the Edit menu's Delete, which the command router sends to the active
// library window unless a text field has the focus.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <vector>

#include <QMainWindow>
#include <QString>

class QAction;
class QSettings;

namespace tavelin::tabs {
class NotificationHub;
class Profile;
}  // namespace tavelin::tabs

namespace tavelin::library {

// What every library window gets from the application.
struct LibraryServices {
    // The profile store of the process; may be null (the windows stay empty).
    std::shared_ptr<tabs::Profile> profile;
    // The application's one hub; never null.
    std::shared_ptr<tabs::NotificationHub> notifications;
    // Where the window keeps its frame; null keeps none. Borrowed.
    QSettings* settings = nullptr;
    // About, Settings and Quit, carried by the window's sheets. Borrowed.
    std::vector<QAction*> applicationActions;
};

class LibraryWindow : public QMainWindow {
public:
    // `frameKey` names the settings entry of the frame ("frames/tavelin.history").
    LibraryWindow(LibraryServices services, QString frameKey);
    ~LibraryWindow() override;

    [[nodiscard]] const LibraryServices& services() const { return services_; }

    // Called first thing in the destructor, before any part of the window
    // goes (the command router forgets the window here).
    std::function<void()> leaving;

    // The Edit menu's Delete while this window is active.
    [[nodiscard]] virtual bool canDeleteSelection() const = 0;
    virtual void deleteSelection() = 0;

protected:
    // Sizes the window to `size` centred on the screen, then takes the saved
    // frame when there is one. Once the content is made.
    void placeWindow(QSize size);

    bool event(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void saveFrame();

    LibraryServices services_;
    const QString frameKey_;
};

}  // namespace tavelin::library
