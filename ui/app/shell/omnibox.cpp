/*
 * Turns typed text into the address to load: the bindings classify it, a URL is passed on as they
 * return it, a search goes through searchURL, and a failed classification gives nothing.
 */
#include "ui/app/shell/omnibox.h"

#include <QUrl>

#include "ui/bindings/bindings.h"

namespace tavelin::shell::Omnibox {

QString searchURL(const QString& query, const QString& prefix)
{
    // Letters, digits and "-._~" always stay; these join them.
    static constexpr char alsoKept[] = "!$'()*,;:@/";
    // "a b&c" is appended as "a%20b%26c", so an & or # in the text cannot split the address.
    return prefix + QString::fromLatin1(QUrl::toPercentEncoding(query, QByteArray(alsoKept)));
}

std::optional<QString> addressToLoad(const QString& typed, const QString& prefix)
{
    const auto classified = bindings::classifyOmniboxInput(typed.toStdString());
    if (!classified)
        return std::nullopt;
    if (const auto* address = std::get_if<bindings::FfiOmniboxInput::Url>(&classified->value))
        return QString::fromStdString(address->url);
    return searchURL(QString::fromStdString(std::get<bindings::FfiOmniboxInput::Search>(classified->value).query),
                     prefix);
}

}  // namespace tavelin::shell::Omnibox
