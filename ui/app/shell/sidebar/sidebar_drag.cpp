/*
 * Writes and reads back what a drag inside the sidebar carries. tabDragData and pinDragData store
 * a number as decimal text in a SidebarDragData that remembers its origin. On the drop side
 * readDrag has ownText check format, class and origin, then parses the number and asks whether the
 * tab or pin still exists. Every refusal is the same empty result, and nothing is kept between
 * calls.
 */
#include "ui/app/shell/sidebar/sidebar_drag.h"

#include <charconv>

#include "ui/app/common/main_thread.h"

namespace tavelin::shell {

namespace {

// Digits only: no sign, no spaces, within 64 bits.
std::optional<std::uint64_t> parseDecimal(QByteArrayView text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars stops without an error at the first byte that is not a digit: "1 " gives 1 with
    // stop before the end, and that last test refuses it.
    if (text.isEmpty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// The drag's text under `format` when the drag is ours and came from `origin`.
std::optional<QByteArray> ownText(const QMimeData& data, const QObject& origin, const char* format)
{
    // The format first: data of other origins (a page's drag) may be of
    // classes without the type information dynamic_cast reads.
    if (!data.hasFormat(QLatin1String(format)))
        return std::nullopt;
    const auto* own = dynamic_cast<const SidebarDragData*>(&data);
    // A destroyed origin reads as null, which equals no object's address, so its drag is refused.
    if (!own || own->origin() != &origin)
        return std::nullopt;
    return own->data(QLatin1String(format));
}

}  // namespace

SidebarDragData::SidebarDragData(QObject& origin, const char* format, const QByteArray& text) : origin_(&origin)
{
    common::checkMainThread("SidebarDragData");
    setData(QLatin1String(format), text);
}

std::unique_ptr<SidebarDragData> tabDragData(QObject& outline, std::uint64_t tabID)
{
    return std::make_unique<SidebarDragData>(outline, tabDragFormat, QByteArray::number(tabID));
}

std::unique_ptr<SidebarDragData> pinDragData(QObject& grid, int index)
{
    return std::make_unique<SidebarDragData>(grid, pinDragFormat, QByteArray::number(index));
}

std::optional<std::uint64_t> parseTabID(QByteArrayView text)
{
    return parseDecimal(text);
}

std::optional<int> parsePinIndex(QByteArrayView text, int pinCount)
{
    const std::optional<std::uint64_t> index = parseDecimal(text);
    // pinCount is tested before the cast, as a negative count would turn into a huge limit. With 3
    // pins "2" passes and "3" does not; the bound also makes the cast to int below exact.
    if (!index || pinCount <= 0 || *index >= static_cast<std::uint64_t>(pinCount))
        return std::nullopt;
    return static_cast<int>(*index);
}

std::optional<Dragged> readDrag(const QMimeData& data, const QObject& outline, const QObject& grid, int pinCount,
                                const TabSectionLookup& tabSection)
{
    if (const std::optional<QByteArray> text = ownText(data, outline, tabDragFormat)) {
        const std::optional<std::uint64_t> id = parseTabID(*text);
        if (!id)
            return std::nullopt;
        // Asked at the time of reading, so a tab closed during the drag is refused, and the
        // section comes from the window rather than from the drag.
        const std::optional<SidebarSectionKind> section = tabSection(*id);
        if (!section)
            return std::nullopt;
        return DraggedTab{*id, *section};
    }
    if (const std::optional<QByteArray> text = ownText(data, grid, pinDragFormat)) {
        const std::optional<int> index = parsePinIndex(*text, pinCount);
        if (!index)
            return std::nullopt;
        return DraggedPin{*index};
    }
    return std::nullopt;
}

}  // namespace tavelin::shell
