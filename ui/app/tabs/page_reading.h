#pragma once
// The pure half of page reading: what the tab model makes of the engine's
// answers to its page scripts and screenshots. Each takes the raw result JSON
// the view delivered.
//
// Threads: any (pure).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <QColor>
#include <QImage>

namespace tavelin::tabs {

inline constexpr std::size_t pageTextLimit = 20'000;  // user-perceived characters
inline constexpr int thumbnailLongerSide = 640;
inline constexpr std::size_t themeAnswerLimit = 4'095;  // bytes of the whole answer
inline constexpr std::size_t themeValueLimit = 511;     // bytes of the script's own result

// `text` when it has at most 20,000 extended grapheme clusters; otherwise its
// first 20,000 and "\n[truncated: {n} more characters]".
[[nodiscard]] std::string truncated(std::string_view text);

// An evaluation answer has a value when it is a non-empty JSON object without
// "exceptionDetails" whose "result" is an object with a "value".

// The value when it is text.
[[nodiscard]] std::optional<std::string> evaluatedText(std::string_view answer);

// True exactly when the evaluation's value is the boolean false.
[[nodiscard]] bool evaluatedFalse(std::string_view answer);

// The image of a screenshot answer's Base64 "data" (strict), decoded straight
// to at most 640 pixels on its longer side; nothing when any step fails.
[[nodiscard]] std::optional<QImage> thumbnailFromScreenshot(std::string_view answer);

// The theme colour of the theme script's answer: its "theme" when that is a
// colour cssColor takes, else its "top" (which may give none). Nothing for an
// answer over 4,095 bytes or a script result over 511 bytes.
[[nodiscard]] std::optional<QColor> themeColorFromEvaluation(std::string_view answer);

}  // namespace tavelin::tabs
