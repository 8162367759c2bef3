#include "core/mcp/snapshot.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "core/base/json.h"
#include "core/base/text.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;

// Roles of nodes that only group others: without a name they get no line.
constexpr std::array<std::string_view, 9> wrapper_roles = {
    "none", "generic", "GenericContainer", "InlineTextBox", "LineBreak", "Section", "paragraph", "group", "div",
};

// A tree visits each node once; ten visits per node leaves room for the
// shared nodes real trees have while bounding a crafted, heavily shared one.
constexpr std::size_t visits_per_node = 10;

const json* member(const json& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::int64_t> backend_node_id(const json& node)
{
    const json* id = member(node, "backendDOMNodeId");
    if (id == nullptr)
        return std::nullopt;
    if (id->is_number_unsigned()) {
        auto value = id->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (id->is_number_integer())
        return id->get<std::int64_t>();
    return std::nullopt;
}

bool is_wrapper_role(std::string_view role)
{
    return std::ranges::find(wrapper_roles, role) != wrapper_roles.end();
}

// Beyond ASCII, everything a reader cannot see or that would join the
// character before it is written as a code point.
bool needs_escape(char32_t c)
{
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return true;
    default:
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

void append_code_point_escape(std::string& out, char32_t c)
{
    constexpr std::string_view digits = "0123456789abcdef";
    char hex[8];
    int length = 0;
    do {
        hex[length++] = digits[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (length > 0)
        out += hex[--length];
    out += '}';
}

struct Node {
    const json* value = nullptr;
    const json* child_ids = nullptr;  // a non-empty array, or null
};

// One node on the current path and the next of its children to visit.
struct Frame {
    std::size_t node;
    std::size_t next_child;
    std::size_t child_depth;
};

class Renderer {
public:
    Renderer(const json& tree, std::size_t limit, std::span<const std::int64_t> filled)
        : limit_(limit), filled_(filled.begin(), filled.end())
    {
        std::ranges::sort(filled_);
        const json* list = member(tree, "nodes");
        if (list == nullptr || !list->is_array())
            return;
        nodes_.reserve(list->size());
        ids_.reserve(list->size());
        for (const json& node : *list) {
            const json* child_ids = member(node, "childIds");
            if (child_ids != nullptr && (!child_ids->is_array() || child_ids->empty()))
                child_ids = nullptr;
            const json* id = member(node, "nodeId");
            if (id != nullptr && id->is_string())
                ids_.insert_or_assign(std::string_view(id->get_ref<const std::string&>()), nodes_.size());
            nodes_.push_back(Node{&node, child_ids});
        }
        on_path_.assign(nodes_.size(), false);
        max_visits_ = visits_per_node * nodes_.size();
    }

    AxOutline render() &&
    {
        for (std::size_t index = 0; index < nodes_.size(); ++index) {
            if (!is_root(*nodes_[index].value))
                continue;
            if (!visit(index, 0) || !walk_path())
                break;
        }
        return std::move(outline_);
    }

private:
    bool is_root(const json& node) const
    {
        const json* parent = member(node, "parentId");
        return parent == nullptr || !parent->is_string() || !ids_.contains(parent->get_ref<const std::string&>());
    }

    std::optional<std::size_t> child_at(const json& id) const
    {
        if (!id.is_string())
            return std::nullopt;
        auto found = ids_.find(std::string_view(id.get_ref<const std::string&>()));
        if (found == ids_.end())
            return std::nullopt;
        return found->second;
    }

    // Visits the subtrees of the path's nodes, first child first, until the
    // path is empty; false once the walk has stopped.
    bool walk_path()
    {
        while (!path_.empty()) {
            Frame& top = path_.back();
            const json& children = *nodes_[top.node].child_ids;
            if (top.next_child == children.size()) {
                on_path_[top.node] = false;
                path_.pop_back();
                continue;
            }
            auto child = child_at(children[top.next_child++]);
            // `top` dangles once visit() pushes a frame.
            std::size_t depth = top.child_depth;
            if (child && !visit(*child, depth))
                return false;
        }
        return true;
    }

    // Writes the node's line and puts it on the path when its children are to
    // be visited; false when the walk stops here.
    bool visit(std::size_t index, std::size_t depth)
    {
        if (++visits_ > max_visits_ || outline_.text.size() >= limit_) {
            outline_.text += snapshot_truncated_marker;
            return false;
        }
        // A node below itself would repeat its subtree for ever.
        if (on_path_[index])
            return true;

        const json& node = *nodes_[index].value;
        const json* ignored_member = member(node, "ignored");
        bool ignored = ignored_member != nullptr && ignored_member->is_boolean() && ignored_member->get<bool>();
        std::string role = ax_value(node, "role");
        std::string name = ax_value(node, "name");
        std::optional<std::int64_t> id = backend_node_id(node);
        bool filled = id && std::ranges::binary_search(filled_, *id);

        bool gets_line = filled || (!ignored && !(name.empty() && (role.empty() || is_wrapper_role(role))));
        if (gets_line)
            write_line(node, depth, role, name, id, filled);
        if (gets_line && id)
            outline_.refs.insert_or_assign("e" + std::to_string(*id),
                                           ElementRef{*id, std::move(role), std::move(name)});

        // A filled field's subtree holds its value as text, so none of it is shown.
        if (!filled && nodes_[index].child_ids != nullptr) {
            path_.push_back(Frame{index, 0, gets_line ? depth + 1 : depth});
            on_path_[index] = true;
        }
        return true;
    }

    void write_line(const json& node, std::size_t depth, std::string_view role, std::string_view name,
                    std::optional<std::int64_t> id, bool filled)
    {
        std::string& out = outline_.text;
        out.append(2 * depth, ' ');
        out += "- ";
        out += role;
        if (!name.empty()) {
            out += ' ';
            append_quoted(out, truncate(name, snapshot_text_chars));
        }
        if (filled) {
            out += redacted_value;
        } else if (std::string value = ax_value(node, "value"); !value.empty()) {
            out += " value=";
            append_quoted(out, truncate(value, snapshot_text_chars));
        }
        if (id) {
            out += " [ref=e";
            out += std::to_string(*id);
            out += ']';
        }
        out += '\n';
    }

    std::size_t limit_;
    std::vector<std::int64_t> filled_;  // sorted
    std::vector<Node> nodes_;
    std::unordered_map<std::string_view, std::size_t> ids_;  // views into the tree's strings
    std::vector<Frame> path_;
    std::vector<bool> on_path_;
    std::size_t visits_ = 0;
    std::size_t max_visits_ = 0;
    AxOutline outline_;
};

}  // namespace

AxOutline render_ax_tree(const json& tree, std::size_t limit, std::span<const std::int64_t> filled)
{
    return Renderer(tree, limit, filled).render();
}

std::string ax_value(const json& node, std::string_view key)
{
    const json* outer = member(node, key);
    const json* value = outer == nullptr ? nullptr : member(*outer, "value");
    if (value == nullptr || value->is_null())
        return {};
    if (value->is_string())
        return std::string(base::trim_white_space(value->get_ref<const std::string&>()));
    return base::to_json_text(*value);
}

std::string_view truncate(std::string_view text, std::size_t max_chars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte begins a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (chars == max_chars)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void append_quoted(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F)
                    append_code_point_escape(out, byte);
                else
                    out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        // A run of non-ASCII bytes holds whole characters (or invalid bytes,
        // read as U+FFFD), since no ASCII byte continues a sequence.
        std::size_t end = i;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80)
            ++end;
        for (char32_t c : base::decode_utf8(text.substr(i, end - i))) {
            if (needs_escape(c))
                append_code_point_escape(out, c);
            else
                base::append_utf8(out, c);
        }
        i = end;
    }
    out += '"';
}

}  // namespace tavelin::mcp
