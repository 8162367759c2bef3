#pragma once
// The results address of a search typed into the address field.
//
// Threads: pure.

#include <optional>

#include <QString>

namespace tavelin::tabs {
class Profile;
}

namespace tavelin::shell::Omnibox {

// The built-in search engine's results page up to its query key and "=".
inline constexpr char defaultSearchPrefix[] = "https://duckduckgo.com/?q=";

// `prefix` followed by `query` percent-encoded as UTF-8: only the characters
// a URL query allows stay as they are, minus "&", "+", "=", "?" and "#", which
// would change the query's meaning. So a space becomes %20 and "+" %2B.
[[nodiscard]] QString searchURL(const QString& query, const QString& prefix = QString::fromLatin1(defaultSearchPrefix));

// The profile's results address for `query` ("building a search URL"), or,
// without a profile or when that fails, searchURL(query, fallbackPrefix).
[[nodiscard]] QString searchURL(const QString& query, tabs::Profile* profile, const QString& fallbackPrefix);

// What Return in the address field loads for `typed`, as the core classifies
// it: nothing for blank text, an address as the core gives it back (with a
// scheme added), a search as its results address from `profile`, else under
// `prefix`.
[[nodiscard]] std::optional<QString> addressToLoad(const QString& typed,
                                                   const QString& prefix = QString::fromLatin1(defaultSearchPrefix),
                                                   tabs::Profile* profile = nullptr);

}  // namespace tavelin::shell::Omnibox
