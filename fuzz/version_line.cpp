// The first-line reader of an agent's "--version" output on any bytes: output
// that is not UTF-8 gives no version; otherwise the version is exactly the
// first line holding a character that is not white space, cut to its first
// and last such character, worked out here on decoded code points.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/acp/version_line.h"
#include "core/base/text.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin;

// The expected version of valid UTF-8 `output`.
std::optional<std::string> expected_version(std::string_view output)
{
    const std::u32string text = base::decode_utf8(output);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(U'\n', start);
        if (end == std::u32string::npos)
            end = text.size();
        std::size_t first = start;
        while (first < end && base::is_white_space(text[first]))
            ++first;
        if (first < end) {
            std::size_t last = end;
            while (base::is_white_space(text[last - 1]))
                --last;
            std::string version;
            for (std::size_t i = first; i < last; ++i)
                base::append_utf8(version, text[i]);
            return version;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> version = acp::detail::version_line(output);
    if (!base::is_valid_utf8(output)) {
        FUZZ_CHECK(!version, "output that is not UTF-8 gives no version");
        return 0;
    }
    FUZZ_CHECK(version == expected_version(output), "the version is the first line that is not blank, trimmed");
    if (version) {
        FUZZ_CHECK(!version->empty() && version->find('\n') == std::string::npos, "a version is one line, not empty");
        FUZZ_CHECK(output.find(*version) != std::string_view::npos, "a version is part of the output as printed");
        FUZZ_CHECK(acp::detail::version_line(*version) == version, "a version reads as itself");
    }
    return 0;
}
