#pragma once
// Texts shown in menus as they come.
//
// Threads: pure.

#include <QString>

namespace tavelin::common {

// Text for a menu item shown as it comes (page titles): each "&" doubled, so
// none is taken for a mnemonic.
[[nodiscard]] QString menuItemText(const QString& plain);

}  // namespace tavelin::common
