/*
 * Keeps a window's frame in the settings and hands the application's actions to the sheets that
 * block it. Placement reads the saved frame back, and moving or resizing the visible window writes
 * it again. The destructor runs the leaving callback while the members still exist.
 */
#include "ui/app/library/library_window.h"

#include <utility>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include "ui/app/common/main_thread.h"
#include "ui/app/tabs/sheet_actions.h"

namespace tavelin::library {

LibraryWindow::LibraryWindow(LibraryServices services, QString frameKey)
    : services_(std::move(services)), frameKey_(std::move(frameKey))
{
    common::checkMainThread("LibraryWindow");
}

LibraryWindow::~LibraryWindow()
{
    if (leaving)
        leaving();
}

void LibraryWindow::placeWindow(QSize size)
{
    resize(size);
    // rect() starts at 0,0, so subtracting its centre gives the top left corner: 500 × 400 on a
    // free 1920 × 1080 area lands at 710,340.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    if (services_.settings) {
        const QByteArray frame = services_.settings->value(frameKey_).toByteArray();
        if (!frame.isEmpty())
            restoreGeometry(frame);
    }
}

bool LibraryWindow::event(QEvent* event)
{
    if (event->type() == QEvent::WindowBlocked)
        tabs::carryToSheets(*this, services_.applicationActions);
    return QMainWindow::event(event);
}

void LibraryWindow::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    saveFrame();
}

void LibraryWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    saveFrame();
}

void LibraryWindow::saveFrame()
{
    // A hidden window's frame is still being placed.
    if (services_.settings && isVisible())
        services_.settings->setValue(frameKey_, saveGeometry());
}

}  // namespace tavelin::library
