#include "ui/app/common/graphemes.h"

#include <memory>

#include <QtGlobal>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace tavelin::common {

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
using UTextPointer = std::unique_ptr<UText, UTextCloser>;

// Calls `boundary` with each boundary offset after the start, in the text's
// own code units and in order, until it returns false. False when ICU
// cannot read the text.
template <class F>
bool forEachBoundary(UText* text, F boundary)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // ICU's break rules are linked in; without them nothing here can work.
    if (U_FAILURE(status) || !iterator)
        qFatal("ICU has no character break iterator: %s", u_errorName(status));
    iterator->setText(text, status);
    if (U_FAILURE(status))
        return false;
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        if (!boundary(qsizetype(end)))
            break;
    }
    return true;
}

template <class F>
void forEachBoundary(const QString& text, F boundary)
{
    UErrorCode status = U_ZERO_ERROR;
    const UTextPointer utext(
        utext_openUChars(nullptr, reinterpret_cast<const UChar*>(text.utf16()), int64_t(text.size()), &status));
    // UTF-16 from a QString always opens.
    if (U_FAILURE(status) || !forEachBoundary(utext.get(), boundary))
        qFatal("ICU cannot read a string: %s", u_errorName(status));
}

}  // namespace

qsizetype graphemeCount(const QString& text)
{
    qsizetype count = 0;
    forEachBoundary(text, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

QString graphemePrefix(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    qsizetype seen = 0;
    qsizetype cut = text.size();
    forEachBoundary(text, [&](qsizetype end) {
        if (++seen < count)
            return true;
        cut = end;
        return false;
    });
    return text.left(cut);
}

std::optional<GraphemeCut> cutGraphemes(std::string_view utf8, std::size_t limit)
{
    UErrorCode status = U_ZERO_ERROR;
    const UTextPointer utext(utext_openUTF8(nullptr, utf8.data(), int64_t(utf8.size()), &status));
    if (U_FAILURE(status))
        return std::nullopt;
    GraphemeCut cut{utf8.size(), 0};
    const bool read = forEachBoundary(utext.get(), [&](qsizetype end) {
        if (++cut.count == limit)
            cut.end = std::size_t(end);
        return true;
    });
    if (!read)
        return std::nullopt;
    return cut;
}

}  // namespace tavelin::common
