/*
 * Decides which widgets of a window cannot be seen, and keeps them out of the Tab walk and of what
 * accessibility clients read. The marks are dynamic properties on the widgets themselves: one says
 * a view is covered, the other carries the role a plain widget is read in. The accessible
 * interface asks outOfSight afresh at each call, while the Tab walk takes focus policies away and
 * puts them back after the base walk.
 */
#include "ui/app/common/out_of_sight.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAccessibleWidget>
#include <QPointer>
#include <QWidget>

namespace tavelin::common {

namespace {

constexpr char coveredProperty[] = "tavelinCovered";
constexpr char inSightProperty[] = "tavelinInSightRole";

// Caches nothing: Qt keeps the interface it first made for an object, so each answer is worked out
// from the widget as it is now.
class InSightWidget final : public QAccessibleWidget {
public:
    InSightWidget(QWidget& widget, QAccessible::Role role) : QAccessibleWidget(&widget, role) {}

    [[nodiscard]] QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (outOfSight(*widget())) {
            state.invisible = true;
            state.offscreen = true;
            state.focusable = false;
            state.focused = false;
        }
        return state;
    }

    // Count, lookup and index share one filtered list and so agree: behind a covered first child,
    // the second is child 0.
    [[nodiscard]] int childCount() const override { return static_cast<int>(shownChildren().size()); }
    [[nodiscard]] QAccessibleInterface* child(int index) const override
    {
        const std::vector<QAccessibleInterface*> children = shownChildren();
        return index >= 0 && index < static_cast<int>(children.size()) ? children[static_cast<size_t>(index)] : nullptr;
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override
    {
        const std::vector<QAccessibleInterface*> children = shownChildren();
        const auto found = std::find(children.begin(), children.end(), child);
        return found == children.end() ? -1 : static_cast<int>(found - children.begin());
    }

private:
    [[nodiscard]] std::vector<QAccessibleInterface*> shownChildren() const
    {
        std::vector<QAccessibleInterface*> children;
        if (outOfSight(*widget()))
            return children;
        const int all = QAccessibleWidget::childCount();
        for (int i = 0; i < all; ++i) {
            QAccessibleInterface* child = QAccessibleWidget::child(i);
            const auto* view = child ? qobject_cast<const QWidget*>(child->object()) : nullptr;
            if (child && !(view && isCovered(*view)))
                children.push_back(child);
        }
        return children;
    }
};

// Asked about every object of the process, the engine's too: only plain
// widgets that carry the mark are looked at.
QAccessibleInterface* accessibleInSight(const QString& className, QObject* object)
{
    // Qt asks with each class name up the object's bases, so the name QWidget also proves the
    // static_cast below valid.
    if (!object || className != QLatin1String("QWidget"))
        return nullptr;
    const QVariant role = object->property(inSightProperty);
    if (!role.isValid())
        return nullptr;
    return inSightInterface(*static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

// A focus proxy takes the policy set on the widget it stands for, so the
// proxies are put back after the widgets that lead to them.
int proxyDepth(const QWidget& widget)
{
    int depth = 0;
    for (const QWidget* proxy = widget.focusProxy(); proxy; proxy = proxy->focusProxy())
        ++depth;
    return depth;
}

}  // namespace

QAccessibleInterface* inSightInterface(QWidget& widget, QAccessible::Role role)
{
    return new InSightWidget(widget, role);
}

void setCovered(QWidget& view, bool covered)
{
    if (isCovered(view) == covered)
        return;
    view.setProperty(coveredProperty, covered);
    // The mark is already set, so a client asking back on this event reads the new state.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(&view, covered ? QAccessible::ObjectHide : QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
    }
}

bool isCovered(const QWidget& view)
{
    return view.property(coveredProperty).toBool();
}

bool outOfSight(const QWidget& widget)
{
    for (const QWidget* at = &widget; at; at = at->parentWidget()) {
        if (isCovered(*at) || at->width() <= 0 || at->height() <= 0)
            return true;
        // Tested before isHidden, so a window not shown yet does not by itself put its contents
        // out of sight.
        if (at->isWindow())
            break;
        if (at->isHidden())
            return true;
    }
    return false;
}

void readInSight(QWidget& widget, QAccessible::Role role)
{
    // Qt keeps one table of accessibility factories for the process.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleInSight);
        return true;
    }();
    Q_UNUSED(installed);
    widget.setProperty(inSightProperty, static_cast<int>(role));
}

bool focusNextPrevInSight(QWidget& window, bool next, const std::function<bool(bool)>& base)
{
    std::vector<std::pair<QPointer<QWidget>, Qt::FocusPolicy>> taken;
    // Notes a widget and the proxies behind it, since a policy set on a widget is set on its proxy
    // too. A widget already held had its proxies noted then.
    auto take = [&taken](QWidget* widget) {
        for (; widget; widget = widget->focusProxy()) {
            if (std::any_of(taken.begin(), taken.end(), [widget](const auto& held) { return held.first == widget; }))
                return;
            taken.emplace_back(widget, widget->focusPolicy());
        }
    };
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // findChildren also returns what sits in dialogs parented here, which have a Tab walk of
        // their own.
        if (widget->focusPolicy() != Qt::NoFocus && widget->window() == &window && outOfSight(*widget))
            take(widget);
    }
    // Starts only once the policies are noted: clearing a compound's would otherwise overwrite its
    // proxy's before it was read.
    for (const auto& [widget, policy] : taken)
        widget->setFocusPolicy(Qt::NoFocus);
    const bool moved = base(next);
    // The walk runs focus handlers, which may delete widgets; the sort dereferences each pointer,
    // so dead ones go first.
    std::erase_if(taken, [](const auto& held) { return held.first.isNull(); });
    // Longest proxy chain first: a compound with StrongFocus (depth 1) writes that onto its proxy
    // (depth 0), whose own ClickFocus is then restored last.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const auto& a, const auto& b) { return proxyDepth(*a.first) > proxyDepth(*b.first); });
    for (const auto& [widget, policy] : taken) {
        if (widget)
            widget->setFocusPolicy(policy);
    }
    return moved;
}

}  // namespace tavelin::common
