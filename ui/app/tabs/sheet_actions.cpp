/*
 * Hands a window's sheets the same QAction objects the application uses, so a command keeps one
 * state and one handler wherever it is triggered.
 */
#include "ui/app/tabs/sheet_actions.h"

#include <QAction>
#include <QDialog>

#include "ui/app/common/main_thread.h"

namespace tavelin::tabs {

void carryToSheets(QWidget& window, const std::vector<QAction*>& actions)
{
    common::checkMainThread("carryToSheets");
    // Direct children only: a dialog deeper down belongs to another widget, not to this window.
    for (QDialog* sheet : window.findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (sheet->windowModality() == Qt::WindowModal)
            for (QAction* action : actions)
                if (!sheet->actions().contains(action))
                    sheet->addAction(action);
}

}  // namespace tavelin::tabs
