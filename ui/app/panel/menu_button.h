#pragma once
// A tool button whose menu pops up as soon as it is pressed. Assistive
// technology opens the menu through the button's press or show-menu action:
// Qt's own interface for such a button offers show-menu only, and ignores it
// in this mode, so the menu's items were out of reach.
//
// Threads: main thread only.

#include <QToolButton>

namespace tavelin::panel {

class MenuButton final : public QToolButton {
    Q_OBJECT

public:
    explicit MenuButton(QWidget* parent = nullptr);
};

}  // namespace tavelin::panel
