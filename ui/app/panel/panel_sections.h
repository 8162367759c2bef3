#pragma once
// PanelSection: the framed box of the agent panel's card column (Routines,
// Outputs): a header row with the title and an optional accessory on the
// right, then the content, on a rounded background with a thin outline.
//
// Threads: main thread only, asserted on creation.

#include <QFont>
#include <QFrame>

#include "ui/app/panel/view_roles.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace tavelin::panel {

class PanelSection : public QFrame {
public:
    explicit PanelSection(const QString& title, QWidget* parent = nullptr);

    // Shows `accessory` at the header's right end, replacing (and deleting)
    // the one before; null shows none.
    void setAccessory(QWidget* accessory);
    [[nodiscard]] QWidget* accessory() const { return accessory_; }

protected:
    // Where the section's content goes, under the header.
    [[nodiscard]] QVBoxLayout& content() { return *content_; }
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* header_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QWidget* accessory_ = nullptr;
};

// The role table's font and colour on `widget`, at `weight`.
void applyPanelRoles(QWidget& widget, FontRole font, ColorRole color, QFont::Weight weight = QFont::Normal);
// `role` of the palette `widget` draws with.
[[nodiscard]] QColor panelColor(const QWidget& widget, ColorRole role);

// A note of a section ("No routines yet"): small, faint, plain text.
[[nodiscard]] QLabel* makeSectionNote(const QString& text, QWidget* parent);

}  // namespace tavelin::panel
