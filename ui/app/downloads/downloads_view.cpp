/*
 * Builds the downloads list and keeps it in step with the manager through two kinds of signal.
 * When the set of items changes, the view throws away its rows and builds new ones; when one
 * item's bytes or state change, its row updates itself in place. A click goes from the row to the
 * caller's actions for cancel and reveal, or to the manager for a retry, and the result comes back
 * through the same signals. The Clear button's enabled state is worked out again after each
 * rebuild and each state change of a listed item.
 */
#include "ui/app/downloads/downloads_view.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/downloads/download_manager.h"

namespace tavelin::downloads {

namespace {

using State = downloads::DownloadItem::State;

// Units step by powers of 1000, not 1024, with two decimals for the scaled ones.
QString size(std::int64_t bytes, const QLocale& locale)
{
    return locale.formattedDataSize(bytes, 2, QLocale::DataSizeSIFormat);
}

// A one-line label that elides its text in the middle to the width it gets.
class MiddleElidedLabel final : public QLabel {
public:
    MiddleElidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text))
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setMinimumWidth(40);
        // The width hint is ignored so that a long name cannot widen the row; the layout decides
        // the width and the text is cut to fit it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // A tooltip guesses whether its text is rich text, so a file name holding tags could be
        // rendered as markup. Converting it first shows the name literally.
        setToolTip(Qt::convertFromPlainText(full_));
        setAccessibleName(full_);
        setText(full_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Elided from the full name each time, not from the text on show, so letters return when
        // the label grows wider.
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, contentsRect().width()));
    }

private:
    QString full_;
};

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// The theme's icon for the file name's type, the generic file icon behind it.
QIcon fileIcon(const QString& name)
{
    // Matching by extension alone looks at the name and does not open the file, so it works for a
    // file that is still partial or gone.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    const QIcon generic = QIcon::fromTheme(QStringLiteral("application-octet-stream"),
                                           QIcon::fromTheme(QStringLiteral("text-x-generic")));
    // Tried in order: the type's own icon, its broader generic icon, then the plain file icons.
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), generic));
}

}  // namespace

QString downloadStatus(const downloads::DownloadItem& item, const QLocale& locale)
{
    switch (item.state()) {
    case State::inProgress:
        // A total of zero or less counts as unknown, and the received size then stands alone.
        if (item.totalBytes() > 0)
            return size(item.receivedBytes(), locale) + QStringLiteral(" of ") + size(item.totalBytes(), locale);
        return size(item.receivedBytes(), locale);
    case State::complete:
        return size(item.totalBytes() > 0 ? item.totalBytes() : item.receivedBytes(), locale);
    case State::canceled:
        return QStringLiteral("Canceled");
    case State::failed:
        return QStringLiteral("Failed");
    }
    // Reached only by a value outside the enumerators. Without a default case, the compiler can
    // warn when a new state is not handled above.
    return {};
}

// The row shares ownership of its item but holds the manager weakly, so a row does not keep the
// manager alive. The connections to the item use the row as context and end when it is destroyed.
DownloadRow::DownloadRow(std::shared_ptr<downloads::DownloadItem> item,
                         std::weak_ptr<downloads::DownloadManager> manager, DownloadActions actions, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), manager_(std::move(manager)), actions_(std::move(actions))
{
    common::checkMainThread("DownloadRow");
    // Name and icon are read once, here; the signals connected below refresh only the bar, the
    // status text and the button.
    const QString fileName = QFileInfo(item_->fileURL().toLocalFile()).fileName();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("fileIcon"));
    constexpr int iconSide = 32;
    icon->setPixmap(fileIcon(fileName).pixmap(iconSide, iconSide));
    icon->setFixedSize(iconSide, iconSide);
    row->addWidget(icon);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    name_ = new MiddleElidedLabel(fileName, this);
    name_->setObjectName(QStringLiteral("name"));
    texts->addWidget(name_);
    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(6);
    texts->addWidget(progress_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setTextFormat(Qt::PlainText);
    status_->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = status_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status_->setFont(caption);
    texts->addWidget(status_);
    row->addLayout(texts, 1);
    row->addSpacing(4);

    button_ = new QToolButton(this);
    button_->setAutoRaise(true);
    button_->setMinimumSize(28, 28);
    button_->setIconSize(QSize(20, 20));
    row->addWidget(button_);
    connect(button_, &QToolButton::clicked, this, [this] { press(); });

    // Bytes change many times a second: they touch only the bar and the text.
    for (auto signal : {&downloads::DownloadItem::receivedBytesChanged, &downloads::DownloadItem::totalBytesChanged})
        connect(item_.get(), signal, this, [this] { refreshProgress(); });
    connect(item_.get(), &downloads::DownloadItem::stateChanged, this, [this] { refreshState(); });
    // The signals report changes only, so the first state has to be filled in by hand.
    refreshState();
}

void DownloadRow::refreshProgress()
{
    if (const std::optional<double> fraction = item_->fraction()) {
        constexpr int steps = 1000;
        progress_->setRange(0, steps);
        // The fraction becomes whole thousandths, rounded down: 0.4567 gives 456 of 1000.
        progress_->setValue(static_cast<int>(*fraction * steps));
    } else {
        progress_->setRange(0, 0);  // indeterminate
    }
    status_->setText(downloadStatus(*item_));
}

// Sets everything that depends on the state. It calls refreshProgress() too, because the status
// text changes with the state even when no byte count does, for example to "Canceled".
void DownloadRow::refreshState()
{
    const State state = item_->state();
    progress_->setVisible(state == State::inProgress);
    refreshProgress();
    // Canceled and failed leave the switch and share the Retry pair below it.
    const auto [symbol, title] = [&]() -> std::pair<const char*, const char*> {
        switch (state) {
        case State::inProgress:
            return {"xmark.circle.fill", "Cancel"};
        case State::complete:
            return {"magnifyingglass.circle.fill", "Show in File Manager"};
        case State::canceled:
        case State::failed:
            break;
        }
        return {"arrow.clockwise.circle.fill", "Retry"};
    }();
    button_->setIcon(common::applySymbol(*button_, QString::fromLatin1(symbol)));
    button_->setToolTip(QString::fromLatin1(title));
    button_->setAccessibleName(QString::fromLatin1(title));
}

// The state is read at the moment of the click, so one connection serves all the button's roles.
// An action left empty, or a manager already gone, makes the click do nothing.
void DownloadRow::press()
{
    switch (item_->state()) {
    case State::inProgress:
        if (actions_.cancel)
            actions_.cancel(item_->id());
        return;
    case State::complete:
        if (actions_.reveal)
            actions_.reveal(item_->fileURL().toLocalFile());
        return;
    case State::canceled:
    case State::failed:
        // Held: the retry may take the item, and so this row, out of the list.
        if (const std::shared_ptr<downloads::DownloadManager> manager = manager_.lock()) {
            const std::shared_ptr<downloads::DownloadItem> item = item_;
            manager->retry(*item);
        }
        return;
    }
}

DownloadsView::DownloadsView(std::shared_ptr<downloads::DownloadManager> manager, DownloadActions actions,
                             QWidget* parent)
    : QWidget(parent), manager_(std::move(manager)), actions_(std::move(actions))
{
    common::checkMainThread("DownloadsView");
    setFixedWidth(listWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = new QLabel(QStringLiteral("Downloads"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch();
    clear_ = new QPushButton(QStringLiteral("Clear"), this);
    // Inside a dialog, an auto-default button can be pressed by Enter; turning that off keeps a
    // stray key from clearing the list.
    clear_->setAutoDefault(false);
    connect(clear_, &QPushButton::clicked, this, [this] { manager_->clearFinished(); });
    header->addWidget(clear_);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    empty_ = new QLabel(QStringLiteral("No downloads"), this);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    empty_->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(empty_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("list"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The column takes the viewport's width, so long names are elided instead of running past the
    // edge, where no horizontal bar could reach them.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(maximumListHeight);
    auto* column = new QWidget(scroll);
    column_ = new QVBoxLayout(column);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    scroll->setWidget(column);
    list_ = scroll;
    layout->addWidget(list_);

    connect(manager_.get(), &downloads::DownloadManager::itemsChanged, this, [this] { rebuild(); });
    rebuild();
}

// Replaces all rows, in the order the manager gives its items. Pointers taken from rows() before
// this call must not be used after it.
void DownloadsView::rebuild()
{
    // Later, not now: the row whose button asked for this may still be in its click.
    while (QLayoutItem* entry = column_->takeAt(0)) {
        if (QWidget* widget = entry->widget()) {
            // Deletion waits for the event loop, and until then the old row is still a child of
            // the column; hiding it keeps it from being drawn over the new ones.
            widget->hide();
            widget->deleteLater();
        }
        // Frees the layout's entry, not the widget it held. The trailing stretch is an entry
        // without a widget.
        delete entry;
    }
    rows_.clear();
    const auto& items = manager_->items();
    for (const auto& item : items) {
        auto* row = new DownloadRow(item, manager_, actions_, column_->parentWidget());
        QFrame* line = divider(column_->parentWidget());
        column_->addWidget(row);
        column_->addWidget(line);
        // Shown now, not when the layout gets round to it: a child not yet
        // shown counts for nothing in the height measured below.
        row->show();
        line->show();
        rows_ << row;
        // The row is the context, so the connection goes with it. With the view as context, an
        // item that stays listed would gain one more connection at each rebuild.
        connect(item.get(), &downloads::DownloadItem::stateChanged, row, [this] { refreshClear(); });
    }
    // Takes up spare height so that the rows stay packed at the top.
    column_->addStretch();
    empty_->setVisible(items.empty());
    list_->setVisible(!items.empty());
    // As tall as the rows ask, up to the list's limit.
    list_->setFixedHeight(std::min(maximumListHeight, column_->parentWidget()->sizeHint().height()));
    refreshClear();
    // The view settles its own size first, since the window around it measures itself by that.
    adjustSize();
    // The popup holding the list follows its size, larger or smaller.
    if (QWidget* holder = window(); holder != this)
        holder->adjustSize();
}

// Clear is enabled when at least one item is complete, canceled or failed; with an empty list
// any_of gives false and the button is disabled.
void DownloadsView::refreshClear()
{
    const auto& items = manager_->items();
    clear_->setEnabled(
        std::any_of(items.begin(), items.end(), [](const auto& item) { return item->state() != State::inProgress; }));
}

}  // namespace tavelin::downloads
