/*
 * Turns typed text into an address to load. The classifier decides between nothing, an address and
 * a search; a search asks the profile's store first and otherwise is percent-encoded behind a
 * prefix.
 */
#include "ui/app/shell/address/omnibox.h"

#include <QUrl>

#include "ui/app/tabs/profile.h"
#include "ui/bindings/bindings.h"

namespace tavelin::shell::Omnibox {

QString searchURL(const QString& query, const QString& prefix)
{
    // Letters, digits and "-._~" always stay; these join them.
    static constexpr char alsoKept[] = "!$'()*,;:@/";
    // "a+b c" becomes "a%2Bb%20c". The encoded text is pure ASCII, so reading it as Latin-1 loses
    // nothing.
    return prefix + QString::fromLatin1(QUrl::toPercentEncoding(query, QByteArray(alsoKept)));
}

QString searchURL(const QString& query, tabs::Profile* profile, const QString& fallbackPrefix)
{
    std::optional<std::string> stored;
    if (profile)
        stored = profile->run("building a search URL",
                              [&](bindings::TavelinStore& store) { return store.searchUrl(query.toStdString()); });
    return stored ? QString::fromStdString(*stored) : searchURL(query, fallbackPrefix);
}

std::optional<QString> addressToLoad(const QString& typed, const QString& prefix, tabs::Profile* profile)
{
    const auto classified = bindings::classifyOmniboxInput(typed.toStdString());
    if (!classified)
        return std::nullopt;
    if (const auto* address = std::get_if<bindings::FfiOmniboxInput::Url>(&classified->value))
        return QString::fromStdString(address->url);
    // The query is the classifier's, not the raw typed text. std::get throws if the value holds
    // neither kind.
    return searchURL(QString::fromStdString(std::get<bindings::FfiOmniboxInput::Search>(classified->value).query),
                     profile, prefix);
}

}  // namespace tavelin::shell::Omnibox
