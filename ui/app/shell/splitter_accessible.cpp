/*
 * Gives Qt's accessibility layer its own interface for splitter handles, made by a factory that
 * picks them by class name. The interface keeps no state: the name and the visibility are worked
 * out from the two neighbouring panes at each query, so a renamed or collapsed pane shows in the
 * next answer.
 */
#include "ui/app/shell/splitter_accessible.h"

#include <utility>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QSplitter>
#include <QSplitterHandle>

#include "ui/app/common/out_of_sight.h"

namespace tavelin::shell {

namespace {

class AccessibleHandle final : public QAccessibleWidget {
public:
    explicit AccessibleHandle(QSplitterHandle& handle) : QAccessibleWidget(&handle, QAccessible::Separator) {}

    [[nodiscard]] QString text(QAccessible::Text kind) const override
    {
        QString text = QAccessibleWidget::text(kind);
        // A name Qt already finds for the handle wins; the panes' names only fill an empty one.
        if (kind != QAccessible::Name || !text.isEmpty())
            return text;
        const auto [before, after] = panes();
        if (before == nullptr || after == nullptr)
            return text;
        return QStringLiteral("Between ") + before->accessibleName() + QStringLiteral(" and ") +
               after->accessibleName();
    }

    [[nodiscard]] QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        const auto [before, after] = panes();
        if (before == nullptr || after == nullptr || common::outOfSight(*before) || common::outOfSight(*after))
            state.invisible = true;
        // Cleared whatever the base reports, so the handle is not offered as a focus stop.
        state.focusable = false;
        return state;
    }

private:
    [[nodiscard]] QSplitterHandle& handle() const { return *static_cast<QSplitterHandle*>(widget()); }

    // The panes on either side; a handle sits before the pane of its index.
    [[nodiscard]] std::pair<QWidget*, QWidget*> panes() const
    {
        QSplitter* splitter = handle().splitter();
        const int index = splitter != nullptr ? splitter->indexOf(&handle()) : -1;
        // -1 is a handle its splitter does not know, and 0 is the one before the first pane, which
        // Qt keeps hidden; neither has two neighbours.
        if (index < 1)
            return {nullptr, nullptr};
        return {splitter->widget(index - 1), splitter->widget(index)};
    }
};

QAccessibleInterface* accessibleHandle(const QString& className, QObject* object)
{
    // Qt tries a class's own name and then its bases', so subclasses of the handle match too; null
    // leaves the object to other factories.
    if (object && className == QLatin1String(QSplitterHandle::staticMetaObject.className()))
        return new AccessibleHandle(*static_cast<QSplitterHandle*>(object));
    return nullptr;
}

}  // namespace

void installSplitterAccessibility()
{
    // Qt keeps one table of accessibility factories for the process.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleHandle);
        return true;
    }();
    (void)installed;
}

}  // namespace tavelin::shell
