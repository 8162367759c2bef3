/*
 * Fills and places the suggestion list, and keeps late answers out of it. An edit enters through
 * update(), which shows local rows at once and starts a timer; when that fires, startRemote()
 * hands the blocking call to a pool thread, and remoteAnswered() merges the result back on the
 * main thread. The counter in generation_ ties these steps together: a request carries the value
 * it started with and counts only while that value is current. Rows reach the screen through
 * show(), while hide() empties the model and cancels whatever is pending.
 */
#include "ui/app/shell/address/omnibox_suggestions.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/shell/address/suggestion_cell.h"
#include "ui/app/tabs/profile.h"

namespace tavelin::shell {

namespace {

bool blank(const QString& text)
{
    // Empty text counts as blank too, since all_of is true for an empty range.
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); });
}

}  // namespace

OmniboxSuggestions::OmniboxSuggestions(QLineEdit& field, Options options)
    : field_(&field), options_(std::move(options)), remoteTimer_(new QTimer(this))
{
    common::checkMainThread("OmniboxSuggestions");
    // Filled in once here, so startRemote() can pass the source on without testing it.
    if (!options_.remote)
        options_.remote = storeSource(options_.profile);
    // A tool tip of the field's window: above it, moved with it, never
    // activated, never given the focus (a popup would take the keys).
    panel_ = new QWidget(field.window(), Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    panel_->setObjectName(QStringLiteral("tavelin.suggestions"));
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, padding, 0, padding);
    table_ = new QListView(panel_);
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setAccessibleName(QStringLiteral("Suggestions"));
    table_->setFrameShape(QFrame::NoFrame);
    table_->setUniformItemSizes(true);
    table_->setSpacing(0);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No scroll bars are needed because reposition() makes the panel tall enough for all rows.
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Owned by this object, not by the panel. The field's window may delete the panel and its
    // table first, and hide() and suggestions() still use the model after that.
    model_ = new SuggestionModel(this);
    table_->setModel(model_);
    table_->setItemDelegate(new SuggestionCell(table_));
    layout->addWidget(table_);
    connect(table_, &QListView::clicked, this, [this](const QModelIndex& index) { clicked(index.row()); });

    remoteTimer_->setSingleShot(true);
    remoteTimer_->setInterval(options_.remoteDelay);
    connect(remoteTimer_, &QTimer::timeout, this, &OmniboxSuggestions::startRemote);
}

OmniboxSuggestions::RemoteSource OmniboxSuggestions::storeSource(std::shared_ptr<tabs::Profile> profile)
{
    return [profile = std::move(profile)](const std::string& text) {
        // The store is looked up when the call runs, on the pool thread, and this shared pointer
        // keeps it alive until the call returns.
        std::shared_ptr<bindings::TavelinStore> store = profile ? profile->store() : nullptr;
        return store ? store->remoteSuggestions(text, remoteLimit) : std::vector<bindings::FfiSuggestion>();
    };
}

OmniboxSuggestions::~OmniboxSuggestions()
{
    // Jobs still waiting in the pool then see a changed counter and skip their call. They share
    // ownership of the counter, so reading it after this object is gone is valid.
    cancelRemote();
    delete panel_;
}

bool OmniboxSuggestions::isShown() const
{
    return panel_ && panel_->isVisible();
}

const std::vector<bindings::FfiSuggestion>& OmniboxSuggestions::suggestions() const
{
    return model_->suggestions();
}

void OmniboxSuggestions::cancelRemote()
{
    // Stopping the timer covers a request not yet sent; raising the counter covers one already
    // queued, running or answered. Extra raises do no harm, as values are only compared for
    // equality.
    remoteTimer_->stop();
    generation_->fetch_add(1);
}

void OmniboxSuggestions::update(const QString& text)
{
    common::checkMainThread("OmniboxSuggestions::update");
    typed_ = text;
    cancelRemote();
    if (blank(text) || !options_.profile || !options_.profile->store()) {
        hide();
        return;
    }
    const std::string typed = text.toStdString();
    std::optional<std::vector<bindings::FfiSuggestion>> local = options_.profile->run(
        "suggesting", [&](bindings::TavelinStore& store) { return store.suggest(typed, localLimit); });
    show(local ? std::move(*local) : std::vector<bindings::FfiSuggestion>());
    // Each edit starts the pause again: with 150 ms, edits at 0, 100 and 200 ms lead to one
    // request at 350 ms.
    remoteTimer_->start();
}

void OmniboxSuggestions::startRemote()
{
    const std::uint64_t generation = generation_->load();
    const std::string text = typed_.toStdString();
    QPointer<OmniboxSuggestions> self(this);
    QThreadPool* pool = options_.pool ? options_.pool : QThreadPool::globalInstance();
    // The job works on copies, because typed_ and options_ belong to the main thread. It only
    // carries self along; the pointer is tested and used back on the main thread, where this
    // object may have been destroyed meanwhile.
    pool->start([self, generation, text, current = generation_, source = options_.remote] {
        // Started after a newer edit or a hide: that request is gone.
        if (current->load() != generation)
            return;
        std::vector<bindings::FfiSuggestion> remote;
        try {
            remote = source(text);
        } catch (...) {
            // The engine's failures are not the user's concern: no rows.
            remote.clear();
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, text, remote = std::move(remote)]() mutable {
                if (self)
                    self->remoteAnswered(generation, text, std::move(remote));
            },
            Qt::QueuedConnection);
    });
}

void OmniboxSuggestions::remoteAnswered(std::uint64_t generation, const std::string& text,
                                        std::vector<bindings::FfiSuggestion> remote)
{
    common::checkMainThread("OmniboxSuggestions::remoteAnswered");
    if (generation != generation_->load() || typed_.toStdString() != text || !isShown())
        return;
    // Listed rows keep their places and new ones follow. Because the check runs against the
    // growing list, repeats within the answer go as well: a, b merged with b, c, c gives a, b, c.
    std::vector<bindings::FfiSuggestion> merged = model_->suggestions();
    for (bindings::FfiSuggestion& each : remote)
        if (std::none_of(merged.begin(), merged.end(), [&](const auto& listed) { return listed.url == each.url; }))
            merged.push_back(std::move(each));
    show(std::move(merged));
}

void OmniboxSuggestions::show(std::vector<bindings::FfiSuggestion> suggestions)
{
    if (!field_ || !panel_ || suggestions.empty()) {
        hide();
        return;
    }
    // Read before the model changes, since the highlight is carried over by address and not by row
    // number. If the address is no longer listed, nothing is highlighted.
    const std::optional<QString> highlighted = selectedURL();
    model_->setSuggestions(std::move(suggestions));
    table_->clearSelection();
    table_->setCurrentIndex(QModelIndex());
    if (highlighted) {
        const std::string url = highlighted->toStdString();
        const auto& rows = model_->suggestions();
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.url == url; });
        if (found != rows.end())
            table_->setCurrentIndex(model_->index(int(found - rows.begin())));
    }
    // Placed before it is shown, so the panel does not appear with the old size or position.
    reposition();
    if (!isShown())
        panel_->show();
}

void OmniboxSuggestions::reposition()
{
    if (!field_ || !panel_ || model_->rowCount() == 0)
        return;
    // The panel is a window of its own, so it needs screen coordinates.
    const QPoint origin = field_->mapToGlobal(QPoint(0, 0));
    // The extra 2 * padding matches the layout's top and bottom margins, 8 pixels in all.
    const int height = SuggestionCell::rowHeight * model_->rowCount() + 2 * padding;
    // A field 200 pixels wide gets a list of 360; one of 500 gets 500.
    const int width = std::max(field_->width(), minimumWidth);
    panel_->setGeometry(origin.x(), origin.y() + field_->height() + gap, width, height);
}

void OmniboxSuggestions::hide()
{
    common::checkMainThread("OmniboxSuggestions::hide");
    cancelRemote();
    model_->setSuggestions({});
    if (panel_)
        panel_->hide();
}

bool OmniboxSuggestions::moveSelection(int by)
{
    const int rows = model_->rowCount();
    if (!isShown() || rows == 0)
        return false;
    const QModelIndex current = table_->currentIndex();
    // No highlight counts as row -1, so moving by 1 reaches row 0. From row 0, moving by -1 gives
    // -1 and clears the highlight, which still counts as handled. With 8 rows, moving down from
    // row 7 stays at 7.
    const int next = (current.isValid() && table_->selectionModel()->isSelected(current) ? current.row() : -1) + by;
    if (next < 0) {
        table_->clearSelection();
        table_->setCurrentIndex(QModelIndex());
        return true;
    }
    const QModelIndex target = model_->index(std::min(next, rows - 1));
    table_->setCurrentIndex(target);
    table_->scrollTo(target);
    return true;
}

std::optional<QString> OmniboxSuggestions::selectedURL() const
{
    if (!isShown())
        return std::nullopt;
    const QModelIndex current = table_->currentIndex();
    // Being current is not enough; the row must also be selected, the same test that
    // moveSelection() uses.
    if (!current.isValid() || !table_->selectionModel()->isSelected(current))
        return std::nullopt;
    return current.data(SuggestionModel::urlRole).toString();
}

void OmniboxSuggestions::clicked(int row)
{
    if (row < 0 || row >= model_->rowCount())
        return;
    // Copied out before hide(), which empties the model. The list is already closed when onChoose
    // runs.
    const QString url = model_->index(row).data(SuggestionModel::urlRole).toString();
    hide();
    if (onChoose)
        onChoose(url);
}

}  // namespace tavelin::shell
