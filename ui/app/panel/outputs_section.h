#pragma once
// OutputsSection: the panel's "Outputs" box: the files the chat's agent
// wrote as tiles (the file's icon and name) that reveal the file, and a
// folder button that reveals the last file's folder. Nothing here opens a
// file.
//
// Threads: main thread only, asserted on creation.

#include <functional>
#include <vector>

#include <QUrl>

#include "ui/app/panel/panel_sections.h"

class QDBusConnection;
class QGridLayout;

namespace tavelin::panel {

// Shows `path` selected in its folder's window of the file manager.
using RevealFile = std::function<void(const QString& path)>;

// Asks the desktop's file manager over D-Bus (org.freedesktop.FileManager1
// ShowItems on `bus`, the session bus unless given) and, where none answers,
// opens the folder holding `path`. Returns at once; the answer arrives on
// the main loop.
void revealInFileManager(const QString& path);
void revealInFileManager(const QString& path, const QDBusConnection& bus);

class OutputsSection final : public PanelSection {
public:
    explicit OutputsSection(RevealFile reveal, QWidget* parent = nullptr);

    void setFiles(const std::vector<QUrl>& files);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOutTiles();

    const RevealFile reveal_;
    std::vector<QUrl> files_;
    QWidget* body_ = nullptr;
    QGridLayout* grid_ = nullptr;
    std::vector<QWidget*> tiles_;
    int columns_ = 0;
};

}  // namespace tavelin::panel
