#pragma once
// What a drag out of the sidebar carries and how its drop targets read it
// back. A tab row carries its tab's id, a pin tile its index in the grid,
// each in decimal under a format of our own and nothing else, so other
// programs refuse them. The data object also names the widget the drag came
// from: an in-process drop receives that very object, so a drop target
// knows the drag is its own sidebar's; anything else (another program's data
// under our formats, another window's sidebar) is refused.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QByteArrayView>
#include <QMimeData>
#include <QPointer>

namespace tavelin::shell {

inline constexpr char tabDragFormat[] = "tavelin.sidebar.tab";
inline constexpr char pinDragFormat[] = "tavelin.sidebar.pin";

class SidebarDragData final : public QMimeData {
public:
    // `origin` is the widget the drag starts from: the outline for a tab, the
    // pinned grid for a pin. Held weakly.
    SidebarDragData(QObject& origin, const char* format, const QByteArray& text);

    // None once the origin is gone.
    [[nodiscard]] const QObject* origin() const { return origin_.data(); }

private:
    QPointer<QObject> origin_;
};

// The data of a tab row's drag out of `outline`.
[[nodiscard]] std::unique_ptr<SidebarDragData> tabDragData(QObject& outline, std::uint64_t tabID);
// The data of a pin tile's drag out of `grid`.
[[nodiscard]] std::unique_ptr<SidebarDragData> pinDragData(QObject& grid, int index);

// A tab id as written: decimal digits only, within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parseTabID(QByteArrayView text);
// A pin index as written (decimal digits only) that indexes `pinCount` pins.
[[nodiscard]] std::optional<int> parsePinIndex(QByteArrayView text, int pinCount);

enum class SidebarSectionKind { chats, tabs };

// A tab dragged from this sidebar's outline, with the section it belongs to
// (chats for a chat tab, tabs for a page tab).
struct DraggedTab {
    std::uint64_t id = 0;
    SidebarSectionKind section = SidebarSectionKind::tabs;

    friend bool operator==(const DraggedTab&, const DraggedTab&) = default;
};

// A pin dragged from this sidebar's grid, by its index in the pins.
struct DraggedPin {
    int index = 0;

    friend bool operator==(const DraggedPin&, const DraggedPin&) = default;
};

using Dragged = std::variant<DraggedTab, DraggedPin>;

// The section of the window's tab with that id, or none when the window has
// no such tab.
using TabSectionLookup = std::function<std::optional<SidebarSectionKind>(std::uint64_t id)>;

// What `data` drags, when it is this sidebar's own drag: a tab of `outline`
// that the window still has, or a pin of `grid` within `pinCount`. None for
// data of another origin or another kind, text that does not parse, and a
// tab or pin no longer there.
[[nodiscard]] std::optional<Dragged> readDrag(const QMimeData& data, const QObject& outline, const QObject& grid,
                                              int pinCount, const TabSectionLookup& tabSection);

}  // namespace tavelin::shell
