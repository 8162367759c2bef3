#include "core/store/import/plist_depth.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelin::store::import::safari {
namespace {

tl::unexpected<base::Error> too_deep(std::size_t limit)
{
    std::string message = "property list nested deeper than ";
    message += std::to_string(limit);
    message += " levels";
    return base::make_error(base::ErrorCode::invalid_input, std::move(message));
}

tl::unexpected<base::Error> invalid_binary()
{
    return base::make_error(base::ErrorCode::invalid_input, "not a valid binary property list");
}

// The compact encoding: a header, the objects, a table of their offsets and a
// 32-byte trailer naming the sizes, the object count, the top object and
// where the table starts. Only containers (array 0xA, set 0xC, dict 0xD)
// nest; their references are object numbers.
class BinaryWalk {
public:
    explicit BinaryWalk(std::string_view bytes) : bytes_(bytes) {}

    base::Result<void> check(std::size_t limit)
    {
        constexpr std::size_t trailer_size = 32;
        if (bytes_.size() < 8 + trailer_size)
            return invalid_binary();
        end_ = bytes_.size() - trailer_size;
        const std::size_t trailer = end_;
        offset_size_ = std::uint8_t(bytes_[trailer + 6]);
        ref_size_ = std::uint8_t(bytes_[trailer + 7]);
        const auto count = number(trailer + 8, 8);
        const auto top = number(trailer + 16, 8);
        const auto table = number(trailer + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8 || !count || !top || !table ||
            *count > end_ || *top >= *count || *table > end_ || (end_ - *table) / offset_size_ < *count)
            return invalid_binary();
        table_ = *table;
        // 0: not seen, 1: on the current path, 2 and above: done, depth + 2.
        state_.assign(*count, 0);
        return walk(*top, limit);
    }

private:
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> children;
        std::size_t next = 0;
        std::size_t deepest_child = 0;
        bool container = false;
    };

    // A big-endian unsigned number of `size` bytes at `at`, inside the part
    // before the trailer (the trailer reads itself with `at` past end_).
    std::optional<std::uint64_t> number(std::size_t at, std::size_t size) const
    {
        if (at > bytes_.size() || bytes_.size() - at < size)
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value = (value << 8) | std::uint8_t(bytes_[at + i]);
        return value;
    }

    // Reads the object's references when it is a container.
    base::Result<bool> read(std::uint64_t object, std::vector<std::uint64_t>& children) const
    {
        const auto offset = number(table_ + object * offset_size_, offset_size_);
        if (!offset || *offset >= end_)
            return invalid_binary();
        const std::uint8_t marker = std::uint8_t(bytes_[*offset]);
        const unsigned type = marker >> 4;
        if (type != 0xA && type != 0xC && type != 0xD)
            return false;
        std::uint64_t size = marker & 0xF;
        std::size_t at = *offset + 1;
        if (size == 0xF) {
            if (at >= end_ || (std::uint8_t(bytes_[at]) >> 4) != 0x1)
                return invalid_binary();
            const std::size_t width = std::size_t{1} << (std::uint8_t(bytes_[at]) & 0xF);
            const auto counted = width <= 8 ? number(at + 1, width) : std::nullopt;
            if (!counted)
                return invalid_binary();
            size = *counted;
            at += 1 + width;
        }
        const std::uint64_t refs_per_entry = type == 0xD ? 2 : 1;
        if (at > end_ || size > (end_ - at) / ref_size_ / refs_per_entry)
            return invalid_binary();
        children.clear();
        for (std::uint64_t i = 0; i < size * refs_per_entry; ++i) {
            const std::uint64_t child = *number(at + i * ref_size_, ref_size_);
            if (child >= state_.size())
                return invalid_binary();
            children.push_back(child);
        }
        return true;
    }

    // The longest chain of containers from `top`, found depth first on a
    // stack of our own; an object met again is not walked again, its depth
    // below is added to the containers above its new place.
    base::Result<void> walk(std::uint64_t top, std::size_t limit)
    {
        std::vector<Frame> path;
        std::size_t containers = 0;  // on the path
        auto enter = [&](std::uint64_t object) -> base::Result<void> {
            Frame frame{object, {}};
            frame.container = TRY(read(object, frame.children));
            if (frame.container && ++containers > limit)
                return too_deep(limit);
            state_[object] = 1;
            path.push_back(std::move(frame));
            return {};
        };
        TRY(enter(top));
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next < frame.children.size()) {
                const std::uint64_t child = frame.children[frame.next++];
                if (state_[child] == 1)
                    return invalid_binary();  // a cycle
                if (state_[child] >= 2) {
                    const std::size_t below = state_[child] - 2;
                    if (containers + below > limit)
                        return too_deep(limit);
                    frame.deepest_child = std::max(frame.deepest_child, below);
                    continue;
                }
                TRY(enter(child));
                continue;
            }
            const std::size_t depth = frame.deepest_child + (frame.container ? 1 : 0);
            containers -= frame.container ? 1 : 0;
            state_[frame.object] = std::uint32_t(depth + 2);
            path.pop_back();
            if (!path.empty())
                path.back().deepest_child = std::max(path.back().deepest_child, depth);
        }
        return {};
    }

    std::string_view bytes_;
    std::size_t end_ = 0;
    std::size_t table_ = 0;
    std::size_t offset_size_ = 1;
    std::size_t ref_size_ = 1;
    std::vector<std::uint32_t> state_;
};

bool name_ends(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return true;
    const char c = text[at];
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':');
}

// Skips from `at` (a "<") past the construct that starts there when it is a
// comment, CDATA section, declaration or processing instruction; returns
// nothing when it is a tag.
std::optional<std::size_t> skip_markup(std::string_view text, std::size_t at)
{
    constexpr std::pair<std::string_view, std::string_view> skipped[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
    for (const auto& [open, close] : skipped) {
        if (text.substr(at).starts_with(open)) {
            const std::size_t end = text.find(close, at + open.size());
            return end == std::string_view::npos ? text.size() : end + close.size();
        }
    }
    return std::nullopt;
}

base::Result<void> check_xml(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t at = text.find('<');
    while (at != std::string_view::npos) {
        if (auto next = skip_markup(text, at)) {
            at = text.find('<', *next);
            continue;
        }
        const bool closing = at + 1 < text.size() && text[at + 1] == '/';
        const std::size_t name = at + (closing ? 2 : 1);
        std::size_t name_size = 0;
        for (std::string_view container : {std::string_view("array"), std::string_view("dict")}) {
            if (text.substr(name).starts_with(container) && name_ends(text, name + container.size()))
                name_size = container.size();
        }
        const std::size_t tag_end = text.find('>', name);
        if (name_size != 0) {
            if (closing) {
                depth = depth == 0 ? 0 : depth - 1;
            } else {
                const bool empty = tag_end != std::string_view::npos && text[tag_end - 1] == '/';
                if (depth + 1 > limit)
                    return too_deep(limit);
                if (!empty)
                    ++depth;
            }
        }
        if (tag_end == std::string_view::npos)
            break;
        at = text.find('<', tag_end + 1);
    }
    return {};
}

}  // namespace

base::Result<void> check_plist_depth(std::string_view bytes, std::size_t limit)
{
    if (bytes.starts_with("bplist00"))
        return BinaryWalk(bytes).check(limit);
    return check_xml(bytes, limit);
}

}  // namespace tavelin::store::import::safari
