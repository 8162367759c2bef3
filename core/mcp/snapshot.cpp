#include "core/mcp/snapshot.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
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

// A piece of its parent's text as laid out on one line: the name repeats the
// parent's, so even a named one gets no line.
constexpr std::string_view inline_text_box_role = "InlineTextBox";

// The text a control's name is made of: shown on its own it is a second
// target for the same thing, named the same.
constexpr std::string_view static_text_role = "StaticText";

// Roles of the controls a click acts on as a whole, text inside them included.
constexpr std::array<std::string_view, 13> control_roles = {
    "button",           "link",          "checkbox", "radio",    "switch",      "tab",          "menuitem",
    "menuitemcheckbox", "menuitemradio", "option",   "treeitem", "PopUpButton", "ToggleButton",
};

constexpr std::size_t no_node = static_cast<std::size_t>(-1);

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

// An id is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> node_id_value(const json* id)
{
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

// Whether a role can stand bare in a line: a page sets the role text it likes,
// and one that breaks the line or shows a reference would fake an element.
bool is_plain_role(std::string_view role)
{
    return role.find("[ref=") == std::string_view::npos &&
           std::ranges::none_of(role, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool is_wrapper_role(std::string_view role)
{
    return std::ranges::find(wrapper_roles, role) != wrapper_roles.end();
}

bool is_control_role(std::string_view role)
{
    return std::ranges::find(control_roles, role) != control_roles.end();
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

// What the walk needs of one accessibility node; members that are absent or
// malformed in the answer read as empty.
struct AxNode {
    std::optional<std::string> node_id;
    std::optional<std::string> parent_id;
    std::vector<std::string> child_ids;  // only the entries that are strings
    bool ignored = false;
    std::string role;  // as ax_value gives them
    std::string name;
    std::string value;
    std::optional<std::int64_t> backend_node_id;
};

AxNode node_of(const json& value)
{
    AxNode node;
    if (!value.is_object())
        return node;
    if (const json* id = member(value, "nodeId"); id != nullptr && id->is_string())
        node.node_id = id->get<std::string>();
    if (const json* parent = member(value, "parentId"); parent != nullptr && parent->is_string())
        node.parent_id = parent->get<std::string>();
    if (const json* children = member(value, "childIds"); children != nullptr && children->is_array())
        for (const json& child : *children)
            if (child.is_string())
                node.child_ids.push_back(child.get<std::string>());
    const json* ignored = member(value, "ignored");
    node.ignored = ignored != nullptr && ignored->is_boolean() && ignored->get<bool>();
    node.role = ax_value(value, "role");
    node.name = ax_value(value, "name");
    node.value = ax_value(value, "value");
    node.backend_node_id = node_id_value(member(value, "backendDOMNodeId"));
    return node;
}

// Reads the members the walk uses straight from the answer's text, without
// building the rest of the document: most of a DevTools answer is name
// sources and properties that the outline never shows, and building them
// costs several times the parse itself. Duplicate keys resolve to the last,
// as the DOM reading does.
class AxSax {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(json(value)); }
    bool binary(binary_t&) { return scalar(json()); }

    bool string(string_t& value)
    {
        if (skip_depth_ > 0)
            return true;
        if (capture_)
            return capture_->string(value);
        Slot slot = std::exchange(slot_, Slot::none);
        switch (context()) {
        case Context::nodes:
            nodes_.emplace_back();
            break;
        case Context::child_ids:
            nodes_.back().child_ids.push_back(std::move(value));
            break;
        case Context::node:
            if (slot == Slot::node_id)
                nodes_.back().node_id = std::move(value);
            else if (slot == Slot::parent_id)
                nodes_.back().parent_id = std::move(value);
            break;
        case Context::property:
            if (slot == Slot::property_value)
                *property_text() = base::trim_white_space(value);
            break;
        default:
            break;
        }
        return true;
    }

    bool start_object(std::size_t)
    {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (capture_)
            return capture_open([&] { return capture_->start_object(static_cast<std::size_t>(-1)); });
        Slot slot = std::exchange(slot_, Slot::none);
        switch (context()) {
        case Context::document:
            contexts_.push_back(Context::top);
            return true;
        case Context::nodes:
            nodes_.emplace_back();
            contexts_.push_back(Context::node);
            return true;
        case Context::node:
            if (slot == Slot::role || slot == Slot::name || slot == Slot::value) {
                property_ = slot;
                contexts_.push_back(Context::property);
                return true;
            }
            break;
        case Context::property:
            if (slot == Slot::property_value)
                return start_capture([&] { return capture_->start_object(static_cast<std::size_t>(-1)); });
            break;
        default:
            break;
        }
        skip_depth_ = 1;
        return true;
    }

    bool start_array(std::size_t)
    {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (capture_)
            return capture_open([&] { return capture_->start_array(static_cast<std::size_t>(-1)); });
        Slot slot = std::exchange(slot_, Slot::none);
        switch (context()) {
        case Context::top:
            if (slot == Slot::nodes) {
                contexts_.push_back(Context::nodes);
                return true;
            }
            break;
        case Context::nodes:
            nodes_.emplace_back();  // a node that is not an object has no members
            break;
        case Context::node:
            if (slot == Slot::child_ids) {
                contexts_.push_back(Context::child_ids);
                return true;
            }
            break;
        case Context::property:
            if (slot == Slot::property_value)
                return start_capture([&] { return capture_->start_array(static_cast<std::size_t>(-1)); });
            break;
        default:
            break;
        }
        skip_depth_ = 1;
        return true;
    }

    bool key(string_t& name)
    {
        if (skip_depth_ > 0)
            return true;
        if (capture_)
            return capture_->key(name);
        switch (context()) {
        case Context::top:
            slot_ = name == "nodes" ? Slot::nodes : Slot::none;
            // A later "nodes" replaces an earlier one, whatever it holds.
            if (slot_ == Slot::nodes)
                nodes_.clear();
            break;
        case Context::node:
            slot_ = node_slot(name);
            reset(nodes_.back(), slot_);
            break;
        case Context::property:
            slot_ = name == "value" ? Slot::property_value : Slot::none;
            if (slot_ == Slot::property_value)
                property_text()->clear();
            break;
        default:
            slot_ = Slot::none;
        }
        return true;
    }

    bool end_object() { return close(/*object=*/true); }
    bool end_array() { return close(/*object=*/false); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        std::string_view message = e.what();
        // nlohmann's tag ("[json.exception.parse_error.101] ") says nothing to a reader.
        if (message.starts_with("[json.exception.")) {
            auto end = message.find("] ");
            if (end != std::string_view::npos)
                message.remove_prefix(end + 2);
        }
        error_ = base::repair_utf8(message);
        return false;
    }

    std::vector<AxNode>& nodes() { return nodes_; }
    const std::string& error() const { return error_; }

private:
    enum class Context { document, top, nodes, node, child_ids, property };
    enum class Slot { none, nodes, node_id, parent_id, child_ids, ignored, role, name, value, backend, property_value };

    static Slot node_slot(std::string_view key)
    {
        if (key == "nodeId")
            return Slot::node_id;
        if (key == "parentId")
            return Slot::parent_id;
        if (key == "childIds")
            return Slot::child_ids;
        if (key == "ignored")
            return Slot::ignored;
        if (key == "role")
            return Slot::role;
        if (key == "name")
            return Slot::name;
        if (key == "value")
            return Slot::value;
        if (key == "backendDOMNodeId")
            return Slot::backend;
        return Slot::none;
    }

    static void reset(AxNode& node, Slot slot)
    {
        switch (slot) {
        case Slot::node_id:
            node.node_id.reset();
            break;
        case Slot::parent_id:
            node.parent_id.reset();
            break;
        case Slot::child_ids:
            node.child_ids.clear();
            break;
        case Slot::ignored:
            node.ignored = false;
            break;
        case Slot::role:
            node.role.clear();
            break;
        case Slot::name:
            node.name.clear();
            break;
        case Slot::value:
            node.value.clear();
            break;
        case Slot::backend:
            node.backend_node_id.reset();
            break;
        default:
            break;
        }
    }

    Context context() const { return contexts_.empty() ? Context::document : contexts_.back(); }

    std::string* property_text()
    {
        AxNode& node = nodes_.back();
        return property_ == Slot::role ? &node.role : property_ == Slot::name ? &node.name : &node.value;
    }

    bool scalar(json value)
    {
        if (skip_depth_ > 0)
            return true;
        if (capture_)
            return capture_scalar(std::move(value));
        Slot slot = std::exchange(slot_, Slot::none);
        switch (context()) {
        case Context::nodes:
            nodes_.emplace_back();
            break;
        case Context::node:
            if (slot == Slot::ignored)
                nodes_.back().ignored = value.is_boolean() && value.get<bool>();
            else if (slot == Slot::backend)
                nodes_.back().backend_node_id = node_id_value(&value);
            break;
        case Context::property:
            if (slot == Slot::property_value && !value.is_null())
                *property_text() = base::to_json_text(value);
            break;
        default:
            break;
        }
        return true;
    }

    // A property value that is an array or object is shown as its compact
    // JSON text, so it is built as JSON while it is read.
    template <class Open>
    bool start_capture(Open open)
    {
        captured_ = json();
        capture_.emplace(captured_, false);
        capture_depth_ = 0;
        return capture_open(open);
    }

    template <class Open>
    bool capture_open(Open open)
    {
        ++capture_depth_;
        return open();
    }

    bool capture_scalar(json value)
    {
        switch (value.type()) {
        case json::value_t::null:
            return capture_->null();
        case json::value_t::boolean:
            return capture_->boolean(value.get<bool>());
        case json::value_t::number_integer:
            return capture_->number_integer(value.get<number_integer_t>());
        case json::value_t::number_unsigned:
            return capture_->number_unsigned(value.get<number_unsigned_t>());
        case json::value_t::number_float:
            return capture_->number_float(value.get<number_float_t>(), {});
        default:
            return capture_->null();
        }
    }

    bool close(bool object)
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (capture_) {
            bool ok = object ? capture_->end_object() : capture_->end_array();
            if (--capture_depth_ == 0) {
                *property_text() = base::to_json_text(captured_);
                capture_.reset();
            }
            return ok;
        }
        if (!contexts_.empty())
            contexts_.pop_back();
        slot_ = Slot::none;
        return true;
    }

    std::vector<Context> contexts_;
    Slot slot_ = Slot::none;
    Slot property_ = Slot::none;  // which property a property context reads
    int skip_depth_ = 0;
    std::optional<nlohmann::detail::json_sax_dom_parser<json>> capture_;
    json captured_;
    int capture_depth_ = 0;
    std::vector<AxNode> nodes_;
    std::string error_;
};
// What a node's children see above them: the nearest node with a line and
// the nearest control with a line (no_node for none).
struct Above {
    std::size_t line = no_node;
    std::size_t control = no_node;
};

// One node on the current path and the next of its children to visit.
struct Frame {
    std::size_t node;
    std::size_t next_child;
    std::size_t child_depth;
    Above above_children;
};

class Renderer {
public:
    Renderer(std::vector<AxNode> nodes, std::size_t limit, std::span<const std::int64_t> filled)
        : limit_(limit), filled_(filled.begin(), filled.end()), nodes_(std::move(nodes))
    {
        std::ranges::sort(filled_);
        ids_.reserve(nodes_.size());
        // Later nodes with the same id win.
        for (std::size_t index = 0; index < nodes_.size(); ++index)
            if (nodes_[index].node_id)
                ids_.insert_or_assign(std::string_view(*nodes_[index].node_id), index);
        on_path_.assign(nodes_.size(), false);
        max_visits_ = visits_per_node * nodes_.size();
    }

    AxOutline render() &&
    {
        for (std::size_t index = 0; index < nodes_.size(); ++index) {
            const auto& parent = nodes_[index].parent_id;
            if (parent && ids_.contains(*parent))
                continue;
            if (!visit(index, 0, Above{}) || !walk_path())
                break;
        }
        return std::move(outline_);
    }

private:
    // Visits the subtrees of the path's nodes, first child first, until the
    // path is empty; false once the walk has stopped.
    bool walk_path()
    {
        while (!path_.empty()) {
            Frame& top = path_.back();
            const std::vector<std::string>& children = nodes_[top.node].child_ids;
            if (top.next_child == children.size()) {
                on_path_[top.node] = false;
                path_.pop_back();
                continue;
            }
            auto child = ids_.find(std::string_view(children[top.next_child++]));
            // `top` dangles once visit() pushes a frame.
            std::size_t depth = top.child_depth;
            Above above = top.above_children;
            if (child != ids_.end() && !visit(child->second, depth, above))
                return false;
        }
        return true;
    }

    // Writes the node's line and puts it on the path when its children are to
    // be visited; false when the walk stops here.
    bool visit(std::size_t index, std::size_t depth, Above above)
    {
        if (++visits_ > max_visits_ || outline_.text.size() >= limit_) {
            outline_.text += snapshot_truncated_marker;
            return false;
        }
        // A node below itself would repeat its subtree for ever.
        if (on_path_[index])
            return true;

        const AxNode& node = nodes_[index];
        const auto& id = node.backend_node_id;
        bool filled = id && std::ranges::binary_search(filled_, *id);
        bool gets_line = filled || (!node.ignored && node.role != inline_text_box_role &&
                                    !(node.name.empty() && (node.role.empty() || is_wrapper_role(node.role))) &&
                                    !repeats_control_name(node, above));
        if (gets_line) {
            write_line(node, depth, filled);
            if (id) {
                // Text inside a control is clicked as the control, and described so.
                const bool text_in_control = node.role == static_text_role && above.control != no_node;
                const AxNode& described = text_in_control ? nodes_[above.control] : node;
                outline_.refs.insert_or_assign("e" + std::to_string(*id),
                                               ElementRef{*id, described.role, described.name});
            }
        }

        // A filled field's subtree holds its value as text, so none of it is shown.
        if (!filled && !node.child_ids.empty()) {
            Above below = above;
            if (gets_line) {
                below.line = index;
                if (is_control_role(node.role))
                    below.control = index;
            }
            path_.push_back(Frame{index, 0, gets_line ? depth + 1 : depth, below});
            on_path_[index] = true;
        }
        return true;
    }

    // A control's text shown again under it, as the engine gives a button's or
    // a link's label.
    bool repeats_control_name(const AxNode& node, const Above& above) const
    {
        return node.role == static_text_role && above.line != no_node && above.line == above.control &&
               nodes_[above.line].name == node.name;
    }

    void write_line(const AxNode& node, std::size_t depth, bool filled)
    {
        std::string& out = outline_.text;
        out.append(2 * depth, ' ');
        out += "- ";
        if (is_plain_role(node.role))
            out += node.role;
        else
            append_quoted(out, truncate(node.role, snapshot_text_chars));
        if (!node.name.empty()) {
            out += ' ';
            append_quoted(out, truncate(node.name, snapshot_text_chars));
        }
        if (filled) {
            out += redacted_value;
        } else if (!node.value.empty()) {
            out += " value=";
            append_quoted(out, truncate(node.value, snapshot_text_chars));
        }
        if (node.backend_node_id) {
            out += " [ref=e";
            out += std::to_string(*node.backend_node_id);
            out += ']';
        }
        out += '\n';
    }

    std::size_t limit_;
    std::vector<std::int64_t> filled_;  // sorted
    std::vector<AxNode> nodes_;
    std::unordered_map<std::string_view, std::size_t> ids_;  // views into nodes_' ids
    std::vector<Frame> path_;
    std::vector<bool> on_path_;
    std::size_t visits_ = 0;
    std::size_t max_visits_ = 0;
    AxOutline outline_;
};

}  // namespace

AxOutline render_ax_tree(const json& tree, std::size_t limit, std::span<const std::int64_t> filled)
{
    std::vector<AxNode> nodes;
    if (const json* list = member(tree, "nodes"); list != nullptr && list->is_array()) {
        nodes.reserve(list->size());
        for (const json& node : *list)
            nodes.push_back(node_of(node));
    }
    return Renderer(std::move(nodes), limit, filled).render();
}

base::Result<AxOutline> render_ax_tree_text(std::string_view answer, std::size_t limit,
                                            std::span<const std::int64_t> filled)
{
    if (auto checked = base::check_json_text(answer); !checked)
        return tl::unexpected(std::move(checked).error());
    AxSax sax;
    bool parsed = false;
    try {
        parsed = json::sax_parse(answer.data(), answer.data() + answer.size(), &sax, json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        // Nothing in the reader throws; this keeps a surprise from escaping.
        return base::make_error(base::ErrorCode::invalid_input, base::repair_utf8(e.what()));
    }
    if (!parsed)
        return base::make_error(base::ErrorCode::invalid_input, sax.error().empty() ? "invalid JSON" : sax.error());
    return Renderer(std::move(sax.nodes()), limit, filled).render();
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
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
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
