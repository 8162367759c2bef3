#include "ui/app/panel/graphemes.h"

#include <memory>

#include <QtGlobal>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tavelin::panel {

namespace {

// Calls `boundary` with each boundary offset after the start, in order,
// until it returns false.
template <class F>
void forEachBoundary(const QString& text, F boundary)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // ICU's break rules are linked in; without them nothing here can work.
    if (U_FAILURE(status) || !iterator)
        qFatal("ICU has no character break iterator: %s", u_errorName(status));
    const icu::UnicodeString unicode(false, reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    iterator->setText(unicode);
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        if (!boundary(qsizetype(end)))
            return;
    }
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

}  // namespace tavelin::panel
