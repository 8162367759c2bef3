#pragma once
// One element that a snapshot named with a reference such as "e12".

#include <cstdint>
#include <string>

namespace tavelin::mcp {

// What a reference stood for when its snapshot was taken. Created only by the
// snapshot renderer; the element lookup copies it out of the per-tab table.
struct ElementRef {
    // The node's DevTools "backendDOMNodeId"; the reference is "e" and this id.
    std::int64_t backend_node_id = 0;
    // The role and accessible name, trimmed and whole (never cut for display).
    // Text inside a control (a button's or link's label) has the control's:
    // a click on it is a click on the control, and is described as one.
    std::string role;
    std::string name;

    friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

}  // namespace tavelin::mcp
