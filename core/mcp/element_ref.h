#pragma once
// One element that a snapshot named with a reference such as "e12".

#include <cstdint>

namespace tavelin::mcp {

// The snapshot work fills in what a reference points at; until then the
// service only stores and drops these per tab.
struct ElementRef {
    std::int64_t backend_node_id = 0;

    friend bool operator==(const ElementRef&, const ElementRef&) = default;
};

}  // namespace tavelin::mcp
