#pragma once
// Internal: the last line an agent wrote to its standard error, kept so that
// a start cut short by the agent's exit can say why.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavelin::acp::detail {

// Collects a stream in chunks and keeps its last line that is not blank:
// lines end at "\n"; terminal escape sequences ("\x1b[" to the final byte)
// and control characters are dropped, bytes that are not
// UTF-8 replaced, White_Space trimmed at both ends, and the line cut to
// `max_bytes` (whole characters). A line's first 4 KiB count; the rest of
// it is read and dropped. Not synchronised: one thread at a time.
class LastLine {
public:
    static constexpr std::size_t max_bytes = 300;

    void feed(std::string_view chunk);
    // The stream has ended: a last line without "\n" counts too.
    void finish();
    // Empty while no line has been kept.
    const std::string& text() const { return last_; }

private:
    void keep(std::string_view line);

    std::string partial_;
    std::string last_;
};

}  // namespace tavelin::acp::detail
