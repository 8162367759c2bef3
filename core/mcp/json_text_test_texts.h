#pragma once
// Test data: texts that every escape and repair of a JSON string writer meets.

#include <string>

namespace tavelin::mcp::test_texts {

inline const std::string tricky_texts[] = {
    "",
    "plain words",
    "quote \" backslash \\ slash /",
    "\b\f\n\r\t named escapes",
    std::string("\x00\x01\x1f\x7f", 4) + " control bytes and DEL",
    "multi-byte: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    "bad: \xff \xC3 \xE2\x82x \xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 end",
    std::string(100000, 'x') + "\n\"long\"",
    // Six bytes written for each one read, far past a writer's first guess of room.
    std::string(300, '\x01'),
    // Escapes and characters across the eight-byte steps of a writer.
    "1234567\xE2\x82\xAC"
    "12345\"\\\n"
    "1234567\x1f"
    "123456\xF0\x9F\x98\x80"
    " 12345678\"",
};

}  // namespace tavelin::mcp::test_texts
