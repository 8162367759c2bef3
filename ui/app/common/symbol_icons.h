#pragma once
// Icons by the symbol names the window uses ("chevron.left"), drawn from the
// desktop's freedesktop icon theme with Adwaita behind it. The name stays on
// the widget (property "tavelinSymbol") so tests can read what is shown.
//
// Threads: main thread only, once an application object exists.

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QWidget;

namespace tavelin::common {

inline constexpr char symbolProperty[] = "tavelinSymbol";

// Makes theme icons load where the platform names no theme (the offscreen
// platform names none and searches no folder): the theme falls back to
// Adwaita and the system icon folder is searched. Call once after the
// application object is made; a desktop's own theme is kept.
void prepareSymbolIcons();

// The freedesktop icon names that stand for `symbol`, best first; empty for
// a symbol the registry does not know.
[[nodiscard]] QStringList freedesktopNames(const QString& symbol);

// The icon of the first of those names the theme has, else one drawn here
// for the few symbols the fallback theme cannot draw without SVG support; a
// null icon for a symbol the registry does not know.
[[nodiscard]] QIcon symbolIcon(const QString& symbol);

// The same icon drawn in `color` (symbols are monochrome), at `size` and its
// double for dense screens; a null icon stays null.
[[nodiscard]] QIcon tintedIcon(const QIcon& icon, const QColor& color, int size);

// Sets symbolProperty on `widget` to `symbol` and returns symbolIcon(symbol).
QIcon applySymbol(QWidget& widget, const QString& symbol);

// The application's own icon, the one the desktop entry names, bundled so a
// build that was never installed shows it too.
[[nodiscard]] QIcon applicationIcon();

}  // namespace tavelin::common
