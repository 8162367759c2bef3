/*
 * Turns abstract font and colour roles into concrete Qt fonts, palettes and small widgets. Fonts
 * are steps from a base font, and colours are derived from a palette, so both follow the
 * application's settings at the time of the call. applyRoles puts the two on a widget, and the
 * label and button makers build on it and on the symbol helpers. Text for labels and tooltips is
 * handled so that markup in it shows as plain characters.
 */
#include "ui/app/panel/view_roles.h"

#include <algorithm>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QScreen>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QWidget>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"

namespace tavelin::panel {

namespace {

// Size steps relative to the base, in the base's unit.
qreal sizeStep(FontRole role)
{
    switch (role) {
    case FontRole::body:
    case FontRole::headline:
    case FontRole::code:
        return 0;
    case FontRole::callout:
        return -1;
    case FontRole::caption:
        return -2;
    case FontRole::caption2:
        return -3;
    case FontRole::title2:
        return 4;
    }
    return 0;
}

// A QFont is sized in points or in pixels, and the unset one reads as -1, so the base decides the
// unit. From 13 points a caption gets 11; from 8 points caption2 would get 5 and is held at 6.
void resize(QFont& font, qreal step, const QFont& base)
{
    constexpr qreal smallest = 6;
    if (base.pointSizeF() > 0)
        font.setPointSizeF(std::max(smallest, base.pointSizeF() + step));
    else if (base.pixelSize() > 0)
        font.setPixelSize(int(std::max(smallest, base.pixelSize() + step)));
}

}  // namespace

QFont roleFont(FontRole role, const QFont& base)
{
    QFont font = base;
    // Only the family comes from the system's fixed font. The size is set afterwards from the
    // base, so code matches the body text around it.
    if (role == FontRole::code) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setStyleHint(QFont::Monospace);
    }
    resize(font, sizeStep(role), base);
    if (role == FontRole::headline)
        font.setWeight(QFont::Bold);
    return font;
}

QFont roleFont(FontRole role)
{
    common::checkMainThread("roleFont");
    return roleFont(role, QApplication::font());
}

QColor roleColor(ColorRole role, const QPalette& palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    switch (role) {
    case ColorRole::primary:
        return text;
    case ColorRole::secondary:
        return withOpacity(text, 0.55);
    case ColorRole::tertiary:
        return withOpacity(text, 0.3);
    case ColorRole::accent:
        return palette.color(QPalette::Highlight);
    case ColorRole::separator:
        return palette.color(QPalette::Mid);
    case ColorRole::textBackground:
    case ColorRole::controlBackground:
        return palette.color(QPalette::Base);
    case ColorRole::red: {
        // No palette role is red: a system red that reads on light and dark.
        const bool dark = palette.color(QPalette::Base).lightnessF() < 0.5;
        return dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xff, 0x3b, 0x30);
    }
    }
    return text;
}

QColor withOpacity(QColor color, qreal opacity)
{
    // Multiplies the alpha the colour already has: 0.5 at opacity 0.55 becomes 0.275.
    color.setAlphaF(float(std::clamp(qreal(color.alphaF()) * opacity, 0.0, 1.0)));
    return color;
}

void applyRoles(QWidget& widget, FontRole font, ColorRole color)
{
    common::checkMainThread("applyRoles");
    widget.setFont(roleFont(font, QApplication::font()));
    // From the palette the widget inherits, so a second call does not fade
    // an already faded colour further.
    const QWidget* parent = widget.parentWidget();
    const QColor shown = roleColor(color, parent ? parent->palette() : QApplication::palette(&widget));
    QPalette palette = widget.palette();
    // Widgets draw their text with different palette roles, so all three get the colour. It is
    // stored as a fixed value, so a later change of the parent's palette needs another call.
    for (const QPalette::ColorRole textRole : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(textRole, shown);
    widget.setPalette(palette);
}

QString plainTooltip(const QString& text)
{
    // Qt guesses whether a tooltip is rich text. Converting escapes any tags and lets long text
    // wrap; empty text stays empty, so no blank tooltip appears.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString addressTooltip(const QString& address, const QScreen* screen)
{
    if (address.isEmpty())
        return {};
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Escaped, a tooltip is rich text, which Qt wraps to a box unless the
    // paragraph says otherwise. Wider than the screen it loses its middle
    // rather than run off it: a long address is one word, which no wrapping
    // breaks. The frame and margins take a few characters.
    const QFontMetrics metrics(QToolTip::font());
    // On a screen 1920 wide with characters averaging 7, this leaves 1892. With no screen it is 0,
    // and the address is then shown whole.
    const int room = screen ? screen->availableGeometry().width() - 4 * metrics.averageCharWidth() : 0;
    const QString shown = room > 0 ? metrics.elidedText(address, Qt::ElideMiddle, room) : address;
    // Escaping comes after the shortening, which could otherwise cut an entity such as &amp; in
    // half.
    return QStringLiteral("<p style='white-space:pre'>") + shown.toHtmlEscaped() + QStringLiteral("</p>");
}

QLabel* plainLabel(const QString& text, FontRole font, ColorRole color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    // The colour comes from the parent's palette, so the label needs its parent by now.
    applyRoles(*label, font, color);
    return label;
}

QLabel* symbolLabel(const QString& symbol, const QColor& color, int side, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    // Must come before setSymbol, which reads the side from the label's width.
    label->setFixedSize(side, side);
    setSymbol(*label, symbol, color);
    return label;
}

void setSymbol(QLabel& label, const QString& symbol, const QColor& color)
{
    // Expects a label that already has its final, square size.
    const int side = label.width();
    label.setPixmap(common::tintedIcon(common::applySymbol(label, symbol), color, side).pixmap(side, side));
}

QToolButton* symbolButton(const QString& symbol, const QString& name, const QString& tooltip, int side,
                          const QColor& tint, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    setSymbolButton(*button, symbol, name, tooltip, side, tint);
    return button;
}

void setSymbolButton(QToolButton& button, const QString& symbol, const QString& name, const QString& tooltip, int side,
                     const QColor& tint)
{
    button.setAutoRaise(true);
    button.setIcon(common::tintedIcon(common::applySymbol(button, symbol), tint, side));
    button.setIconSize({side, side});
    button.setAccessibleName(name);
    button.setToolTip(plainTooltip(tooltip));
    // Tab can reach the button, but a click does not take focus from where the user was.
    button.setFocusPolicy(Qt::TabFocus);
}

}  // namespace tavelin::panel
