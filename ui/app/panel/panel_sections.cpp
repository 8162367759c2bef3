/*
 * Builds and paints a titled box, and holds the small font and colour helpers that panel widgets
 * share. The constructor lays out a header row over an empty content column; subclasses fill that
 * column, and the accessory can be swapped at run time. Colours are looked up from the widget's
 * palette at each paint, so the frame follows a palette change.
 */
#include "ui/app/panel/panel_sections.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

PanelSection::PanelSection(const QString& title, QWidget* parent) : QFrame(parent)
{
    common::checkMainThread("PanelSection");
    // Maximum lets the box shrink but not grow past its size hint, so spare height in a column
    // goes elsewhere.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);

    header_ = new QHBoxLayout;
    header_->setContentsMargins(0, 0, 0, 0);
    QLabel* heading = plainLabel(title, FontRole::callout, ColorRole::secondary, this);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    heading->setWordWrap(false);
    QFont medium = heading->font();
    medium.setWeight(QFont::Medium);
    heading->setFont(medium);
    header_->addWidget(heading);
    // The stretch comes after the title, so an accessory appended later lands at the right end.
    header_->addStretch(1);
    column->addLayout(header_);

    content_ = new QVBoxLayout;
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(8);
    column->addLayout(content_);
}

void PanelSection::setAccessory(QWidget* accessory)
{
    // Passing the current accessory again must stop here, or the delete below would destroy the
    // widget about to be added.
    if (accessory_ == accessory)
        return;
    delete accessory_;
    accessory_ = accessory;
    if (accessory_)
        header_->addWidget(accessory_);
}

void PanelSection::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole outline inside
    // the widget: at width 100 it runs from 0.5 to 99.5.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 12, 12);
    painter.fillPath(shape, panelColor(*this, ColorRole::textBackground));
    painter.setPen(QPen(panelColor(*this, ColorRole::separator), 1));
    painter.drawPath(shape);
}

void applyPanelRoles(QWidget& widget, FontRole font, ColorRole color, QFont::Weight weight)
{
    applyRoles(widget, font, color);
    if (weight == QFont::Normal)
        return;
    // Read after applyRoles, so that only the weight differs from the role's font.
    QFont weighted = widget.font();
    weighted.setWeight(weight);
    widget.setFont(weighted);
}

QColor panelColor(const QWidget& widget, ColorRole role)
{
    return roleColor(role, widget.palette());
}

QLabel* makeSectionNote(const QString& text, QWidget* parent)
{
    return plainLabel(text, FontRole::callout, ColorRole::tertiary, parent);
}

}  // namespace tavelin::panel
