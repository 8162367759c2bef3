#pragma once
// A page's alert, confirm or prompt, and the question whether to leave a page
// that has a beforeunload handler, asked as a sheet of the window: the site
// and the kind of question in the body, the page's text as plain text, OK on
// Return and Cancel on Escape.
//
// Threads: main thread only, asserted.

#include <QString>

#include "ui/engine/browser_view.h"

class QDialog;
class QWidget;

namespace tavelin::tabs {

// The objectName of every script dialog's sheet; its labels are "heading"
// and "message", a prompt's field "field", its buttons "accept" and "reject".
inline constexpr char scriptDialogSheetName[] = "scriptDialogSheet";

// An origin as sheets and notifications name the site: "scheme://host[:port]",
// without the slash the engine may end it with; a text that is no web origin
// is given back without that slash.
[[nodiscard]] QString originDisplay(const QString& origin);

// The sheet's first line: "JavaScript Alert - {origin}" and the like, or
// "Leave this page?".
[[nodiscard]] QString scriptDialogHeading(const engine::VXScriptDialog& dialog);

// Shows `dialog` on `window` and returns its sheet at once. `answer` runs
// once: accepted for OK (Leave) with the prompt's text, not accepted for
// Cancel (Stay), Escape or a sheet ended or deleted unanswered.
QDialog* presentScriptDialog(const engine::VXScriptDialog& dialog, QWidget& window,
                             engine::VXScriptDialogAnswer answer);

}  // namespace tavelin::tabs
