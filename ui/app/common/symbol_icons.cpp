#include "ui/app/common/symbol_icons.h"

#include <functional>

#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include "ui/app/common/main_thread.h"

// The icon's resource sits in a static library: this call links it in.
static void initApplicationIconResource()
{
    Q_INIT_RESOURCE(application_icon);
}

namespace tavelin::common {

namespace {

struct SymbolNames {
    const char* symbol;
    QStringList names;
};

// Symbolic names first: they match the window's monochrome look where the
// theme can draw them; the full-colour names behind them exist as bitmaps
// where no SVG support is installed.
const SymbolNames& entry(const QString& symbol)
{
    static const SymbolNames table[] = {
        {"chevron.left", {"go-previous-symbolic", "go-previous"}},
        {"chevron.right", {"go-next-symbolic", "go-next"}},
        {"sidebar.left", {"sidebar-show-symbolic", "view-dual-symbolic"}},
        {"sidebar.right", {"sidebar-show-right-symbolic", "view-dual-symbolic"}},
        {"arrow.clockwise", {"view-refresh-symbolic", "view-refresh"}},
        {"xmark", {"process-stop-symbolic", "process-stop"}},
        {"bubble.left", {"user-available-symbolic", "user-available"}},
        {"lock.fill", {"channel-secure-symbolic", "security-high"}},
        {"exclamationmark.triangle", {"dialog-warning-symbolic", "dialog-warning"}},
        {"exclamationmark.triangle.fill", {"dialog-warning-symbolic", "dialog-warning"}},
        {"gearshape", {"emblem-system-symbolic", "preferences-system-symbolic", "preferences-system"}},
        // Not the theme's save arrow: in Adwaita it is the downloads' arrow again.
        {"square.and.arrow.down", {"document-open-symbolic", "document-open"}},
        {"iphone", {"phone-symbolic", "phone"}},
        {"magnifyingglass", {"edit-find-symbolic", "edit-find"}},
        {"arrow.down.circle", {"folder-download-symbolic", "folder-download"}},
        {"globe", {"web-browser-symbolic", "web-browser"}},
        {"clock", {"document-open-recent-symbolic", "document-open-recent"}},
        {"star", {"starred-symbolic", "starred"}},
        // The chat view's controls, rows and plan.
        {"ellipsis", {"view-more-horizontal-symbolic", "view-more-symbolic", "format-justify-fill"}},
        {"plus", {"list-add-symbolic", "list-add"}},
        {"forward.end", {"media-skip-forward-symbolic", "media-skip-forward"}},
        {"stop.circle.fill", {"media-playback-stop-symbolic", "media-playback-stop"}},
        {"arrow.up.circle.fill", {"go-up-symbolic", "go-up"}},
        {"sparkle", {"starred-symbolic", "starred"}},
        {"chevron.left.forwardslash.chevron.right", {"utilities-terminal-symbolic", "text-x-script"}},
        {"chevron.up", {"pan-up-symbolic", "go-up"}},
        {"circle", {"radio-symbolic", "media-record"}},
        {"circle.dotted", {"radio-mixed-symbolic", "view-refresh"}},
        {"checkmark.circle.fill", {"emblem-ok-symbolic", "emblem-default"}},
        // The sidebar's action rows and agent marker.
        {"star.fill", {"starred-symbolic", "starred"}},
        // The approval sheet's kinds. No freedesktop theme names a cart: a
        // purchase falls back to the warning it is.
        {"doc.text", {"text-x-generic-symbolic", "text-x-generic"}},
        {"cart", {"shopping-cart-symbolic", "shopping-cart", "dialog-warning-symbolic", "dialog-warning"}},
        {"paperplane", {"mail-send-symbolic", "mail-send"}},
        {"trash", {"user-trash-symbolic", "user-trash"}},
        {"key", {"dialog-password-symbolic", "dialog-password"}},
        {"arrow.up.right.square", {"go-jump-symbolic", "go-jump"}},
        {"hand.raised", {"preferences-system-privacy-symbolic", "dialog-question-symbolic", "dialog-question"}},
        // The agent panel's.
        {"bubble.left.and.text.bubble.right",
         {"chat-message-new-symbolic", "user-available-symbolic", "user-available"}},
        {"repeat", {"media-playlist-repeat-symbolic", "media-playlist-repeat"}},
        {"folder", {"folder-symbolic", "folder"}},
        {"dot.radiowaves.left.and.right", {"network-transmit-receive-symbolic", "network-transmit-receive"}},
        {"square.and.pencil", {"document-edit-symbolic", "document-new-symbolic", "document-new"}},
        // Site permission prompts.
        {"video", {"camera-web-symbolic", "camera-web"}},
        {"mic", {"audio-input-microphone-symbolic", "audio-input-microphone"}},
        {"location", {"find-location-symbolic", "mark-location-symbolic", "find-location"}},
        {"bell", {"preferences-system-notifications-symbolic", "preferences-system-notifications"}},
        // The downloads list's row buttons.
        {"xmark.circle.fill", {"process-stop-symbolic", "process-stop"}},
        {"magnifyingglass.circle.fill", {"system-file-manager-symbolic", "folder-open-symbolic", "folder-open"}},
        {"arrow.clockwise.circle.fill", {"view-refresh-symbolic", "view-refresh"}},
        // The bookmarks window and the folder choices.
        {"folder.badge.plus", {"folder-new-symbolic", "folder-new"}},
        {"book", {"user-bookmarks-symbolic", "user-bookmarks", "accessories-dictionary-symbolic"}},
        // The History window's agent visits: no freedesktop theme names
        // several four-pointed stars, so they are drawn here.
        {"sparkles", {}},
    };
    static const SymbolNames unknown{"", {}};
    for (const SymbolNames& candidate : table)
        if (symbol == QLatin1String(candidate.symbol))
            return candidate;
    return unknown;
}

// An icon drawn by `draw` at 16 and 32 pixels, in black on clear, given the
// size of a 16th of the side.
QIcon drawnIcon(const std::function<void(QPainter&, qreal unit)>& draw)
{
    QIcon icon;
    for (const int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter, side / 16.0);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// A window outline with one side pane marked, for the sidebar symbols, which
// Adwaita ships only as SVG: drawn here when no theme icon loads.
QIcon drawnSidebar(bool left)
{
    return drawnIcon([left](QPainter& painter, qreal unit) {
        painter.setPen(QPen(Qt::black, 1.2 * unit));
        const QRectF frame(1.5 * unit, 2.5 * unit, 13 * unit, 11 * unit);
        painter.drawRoundedRect(frame, 2 * unit, 2 * unit);
        const qreal x = left ? frame.left() + 4.5 * unit : frame.right() - 4.5 * unit;
        painter.drawLine(QPointF(x, frame.top()), QPointF(x, frame.bottom()));
    });
}

// Three four-pointed stars, a large one and two small ones beside it.
QIcon drawnSparkles()
{
    return drawnIcon([](QPainter& painter, qreal unit) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        const auto star = [&](QPointF centre, qreal radius) {
            const qreal waist = radius * 0.28;
            const QPointF points[] = {
                centre + QPointF(0, -radius),   centre + QPointF(waist, -waist),  centre + QPointF(radius, 0),
                centre + QPointF(waist, waist), centre + QPointF(0, radius),      centre + QPointF(-waist, waist),
                centre + QPointF(-radius, 0),   centre + QPointF(-waist, -waist),
            };
            painter.drawPolygon(points, 8);
        };
        star(QPointF(6.5, 9.5) * unit, 6 * unit);
        star(QPointF(12.5, 3.5) * unit, 3 * unit);
        star(QPointF(13, 12.5) * unit, 2.2 * unit);
    });
}

}  // namespace

void prepareSymbolIcons()
{
    checkMainThread("prepareSymbolIcons");
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    QStringList paths = QIcon::themeSearchPaths();
    const QString system = QStringLiteral("/usr/share/icons");
    if (!paths.contains(system)) {
        paths << system;
        QIcon::setThemeSearchPaths(paths);
    }
}

QStringList freedesktopNames(const QString& symbol)
{
    return entry(symbol).names;
}

QIcon symbolIcon(const QString& symbol)
{
    checkMainThread("symbolIcon");
    for (const QString& name : entry(symbol).names)
        if (QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    if (symbol == QLatin1String("sidebar.left") || symbol == QLatin1String("sidebar.right"))
        return drawnSidebar(symbol == QLatin1String("sidebar.left"));
    if (symbol == QLatin1String("sparkles"))
        return drawnSparkles();
    return {};
}

QIcon tintedIcon(const QIcon& icon, const QColor& color, int size)
{
    if (icon.isNull())
        return icon;
    QIcon tinted;
    for (const int side : {size, size * 2}) {
        QPixmap pixmap = icon.pixmap(side, side);
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        painter.end();
        tinted.addPixmap(pixmap);
    }
    return tinted;
}

QIcon applySymbol(QWidget& widget, const QString& symbol)
{
    widget.setProperty(symbolProperty, symbol);
    return symbolIcon(symbol);
}

QIcon applicationIcon()
{
    checkMainThread("applicationIcon");
    static const bool initialised = (initApplicationIconResource(), true);
    (void)initialised;
    return QIcon(QStringLiteral(":/tavelin/tavelin.svg"));
}

}  // namespace tavelin::common
