#pragma once
// The named fonts and colours of the panel's views, read from the
// application font and the widget's palette so that a desktop theme (dark
// or light, large or small type) carries through: the accent is the
// palette's Highlight, separators its Mid.
//
// Threads: main thread only (fonts and palettes belong to the GUI).

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QScreen;
class QToolButton;
class QWidget;

namespace tavelin::panel {

enum class FontRole {
    body,      // the application font
    headline,  // body size, bold
    callout,   // a step smaller than body
    caption,   // two steps smaller
    caption2,  // three steps smaller
    title2,    // a large symbol or heading
    code,      // the fixed-pitch font at body size
};

enum class ColorRole {
    primary,            // text
    secondary,          // text at reduced strength
    tertiary,           // text at low strength
    accent,             // Highlight
    separator,          // Mid
    textBackground,     // Base: behind a transcript
    controlBackground,  // Base: behind the composer's box
    red,                // errors and the "Error" badge
};

// `role` made from `base` (normally the application font); sizes keep the
// base's unit (points or pixels) and never go below 6.
[[nodiscard]] QFont roleFont(FontRole role, const QFont& base);
// The application font's `role`.
[[nodiscard]] QFont roleFont(FontRole role);

// `role` from `palette`'s current colour group.
[[nodiscard]] QColor roleColor(ColorRole role, const QPalette& palette);

// `color` with its alpha multiplied by `opacity` (0 to 1).
[[nodiscard]] QColor withOpacity(QColor color, qreal opacity);

// Gives `widget` the font `font` and draws its text (WindowText, Text,
// ButtonText) in `color` of the palette it inherits (its parent's, else the
// application's), so calling it again never compounds a faded colour.
void applyRoles(QWidget& widget, FontRole font, ColorRole color);

// A tooltip showing `text` as typed (wrapping like prose).
[[nodiscard]] QString plainTooltip(const QString& text);

// A tooltip showing the address `address` as typed on one line, its middle
// elided where the line would be wider than `screen` (null: the primary
// screen): an address is no prose, and wrapped to a tooltip's usual width it
// breaks anywhere.
[[nodiscard]] QString addressTooltip(const QString& address, const QScreen* screen = nullptr);

// A label that shows `text` as plain text (never as markup: a rich-text
// label loads local images from `<img src>`), wrapping at word boundaries.
[[nodiscard]] QLabel* plainLabel(const QString& text, FontRole font, ColorRole color, QWidget* parent = nullptr);

// A `side` x `side` label showing the registry's `symbol` in `color` (the
// symbol's name stays on it, see symbol_icons.h).
[[nodiscard]] QLabel* symbolLabel(const QString& symbol, const QColor& color, int side, QWidget* parent = nullptr);
// Shows `symbol` in `color` on a label made by symbolLabel.
void setSymbol(QLabel& label, const QString& symbol, const QColor& color);

// A frameless tool button showing the registry's `symbol` in `tint` at
// `side`, named `name` to assistive technology, with `tooltip` as typed.
[[nodiscard]] QToolButton* symbolButton(const QString& symbol, const QString& name, const QString& tooltip, int side,
                                        const QColor& tint, QWidget* parent = nullptr);
// Makes `button` such a button (for a button of a kind of its own).
void setSymbolButton(QToolButton& button, const QString& symbol, const QString& name, const QString& tooltip, int side,
                     const QColor& tint);

}  // namespace tavelin::panel
