/*
 * Escapes a menu text's ampersands, so "Q&A" becomes "Q&&A".
 */
#include "ui/app/common/menu_text.h"

namespace tavelin::common {

QString menuItemText(const QString& plain)
{
    QString text = plain;
    return text.replace(u'&', QStringLiteral("&&"));
}

}  // namespace tavelin::common
