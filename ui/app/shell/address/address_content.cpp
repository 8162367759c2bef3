/*
 * Turns a navigation state into the texts, icon names and flags that the address view shows. The
 * cases are tried in order: a chat, a page with a host, then everything else. Only a page goes
 * through displayHost and pageTitle, which cuts the title into spans, drops those at the ends that
 * name the site and returns one slice of the original title.
 */
#include "ui/app/shell/address/address_content.h"

#include <QList>
#include <QSet>
#include <QStringList>

#include "core/base/url.h"

namespace tavelin::shell {

namespace {

// A piece of the title by its place in it, so the kept pieces are cut from
// the title where they stand.
struct Span {
    qsizetype start = 0;
    qsizetype length = 0;
};

// Narrows the span from both ends without copying text. The length is tested first, so a span of
// nothing but blanks stops at length 0 and no character outside it is read.
Span trimmedOfSpacesAndTabs(const QString& text, Span span)
{
    auto blank = [&](qsizetype at) { return text[at] == u' ' || text[at] == u'\t'; };
    while (span.length > 0 && blank(span.start)) {
        ++span.start;
        --span.length;
    }
    while (span.length > 0 && blank(span.start + span.length - 1))
        --span.length;
    return span;
}

QString key(const QString& text, Span span)
{
    // Spaces inside go too, so "New York Times" gives "newyorktimes" and can match a host label.
    return text.mid(span.start, span.length).toLower().remove(u' ');
}

QList<Span> titleParts(const QString& title)
{
    static const QString separators[] = {QStringLiteral(" \u00b7 "), QStringLiteral(" | "), QStringLiteral(" - "),
                                         QStringLiteral(" \u2013 "), QStringLiteral(" \u2014 ")};
    // Starts with the whole title and splits every part again for each separator. At least one
    // span always remains, perhaps an empty one, and pageTitle relies on that for first() and
    // last().
    QList<Span> parts{Span{0, title.size()}};
    for (const QString& separator : separators) {
        QList<Span> split;
        for (const Span& part : parts) {
            qsizetype from = part.start;
            const qsizetype end = part.start + part.length;
            // The search covers the whole title, so a match running past this part's end is not
            // its own and ends the loop.
            for (qsizetype at = title.indexOf(separator, from); at >= 0 && at + separator.size() <= end;
                 at = title.indexOf(separator, from)) {
                split.append(Span{from, at - from});
                from = at + separator.size();
            }
            split.append(Span{from, end - from});
        }
        parts = std::move(split);
    }
    for (Span& part : parts)
        part = trimmedOfSpacesAndTabs(title, part);
    return parts;
}

}  // namespace

QString displayHost(const QString& url)
{
    const auto parsed = base::parse_url(url.toStdString());
    if (!parsed || !parsed->host || parsed->host->empty())
        return {};
    QString host = QString::fromStdString(*parsed->host);
    if (host.startsWith(QLatin1String("www.")))
        host.remove(0, 4);
    return host;
}

QString pageTitle(const QString& title, const QString& host)
{
    QSet<QString> names{host.toLower()};
    const QStringList labels = host.split(u'.');
    if (labels.size() >= 2)
        names.insert(labels[labels.size() - 2].toLower());

    // With host "example.com", "Example | Docs - Intro - Example" gives four parts. Both outer
    // ones go, and the slice of 12 characters from position 10 is "Docs - Intro".
    QList<Span> parts = titleParts(title);
    auto named = [&](const Span& part) { return names.contains(key(title, part)); };
    while (parts.size() > 1 && named(parts.last()))
        parts.removeLast();
    while (parts.size() > 1 && named(parts.first()))
        parts.removeFirst();
    if (parts.size() == 1 && named(parts.first()))
        return {};
    // From the first kept piece to the last, with the title's own separators
    // between them.
    return title.mid(parts.first().start, parts.last().start + parts.last().length - parts.first().start);
}

AddressContent addressContent(const NavigationState& state)
{
    AddressContent content;
    const QString host = displayHost(state.url);
    // A chat wins even when the state also has an address, and it never spins.
    if (state.chatTitle) {
        content.domain = *state.chatTitle;
        content.symbol = QStringLiteral("bubble.left");
        content.symbolDescription = QStringLiteral("Chat");
        content.domainInForeground = true;
        content.accessibleName = QStringLiteral("Chat: ") + *state.chatTitle;
    } else if (!host.isEmpty()) {
        content.domain = host;
        content.title = pageTitle(state.title, host);
        content.symbol = state.secure ? QStringLiteral("lock.fill") : QStringLiteral("exclamationmark.triangle");
        content.symbolDescription = state.secure ? QStringLiteral("Secure connection") : QStringLiteral("Not secure");
        content.domainInForeground = true;
    } else {
        content.domain = state.url.isEmpty() ? QStringLiteral("Search or enter address") : state.url;
        content.symbol = QStringLiteral("magnifyingglass");
        content.symbolDescription = QStringLiteral("Search");
        content.domainInForeground = !state.url.isEmpty();
    }
    // Only the page case sets a title, so chats and the placeholder have no divider.
    content.dividerHidden = content.title.isEmpty();
    content.spinning = !state.chatTitle && state.loading;
    if (!state.url.isEmpty())
        content.toolTip = state.url;
    if (!state.chatTitle)
        content.accessibleName = state.url.isEmpty() ? QStringLiteral("Address and search")
                                                     : QStringLiteral("Address: ") + state.url;
    return content;
}

}  // namespace tavelin::shell
