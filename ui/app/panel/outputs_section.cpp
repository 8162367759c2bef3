/*
 * Shows files as a grid of clickable tiles, or a note when there are none, and asks the desktop's
 * file manager to reveal a path. The section's setFiles throws the old body away and builds a new
 * one; tile and folder clicks go to the callback given at construction. Both setFiles and a resize
 * end in layOutTiles, which places the tiles again only when the number of columns changes. A null
 * grid_ means the note is showing. The reveal functions stand apart from the section: they send an
 * asynchronous D-Bus call and fall back to opening the folder.
 */
#include "ui/app/panel/outputs_section.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/panel_presenters.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

namespace {

// A column may shrink to 72 and a tile never grows past 80; in a wider column the tile sits
// centred.
constexpr int tileWidth = 80;
constexpr int minimumColumn = 72;
constexpr int tileSpacing = 8;

void openFolderOf(const QString& path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// A file's icon over its name; a click reveals the file.
class OutputTile final : public QAbstractButton {
public:
    OutputTile(const QUrl& file, QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("outputTile"));
        setAccessibleName(outputTileAccessibleName(file));
        setToolTip(plainTooltip(outputTileToolTip(file)));
        // Tab reaches the tile, but a click does not move the keyboard focus to it.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setMaximumWidth(tileWidth);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* icon = new QLabel(this);
        const QFileInfo info(file.toLocalFile());
        // An icon may return a smaller picture than asked for; the scaled contents below stretch
        // it to the fixed 40 by 40.
        icon->setPixmap(QFileIconProvider().icon(info).pixmap(40, 40));
        icon->setFixedSize(40, 40);
        icon->setScaledContents(true);
        column->addWidget(icon, 0, Qt::AlignHCenter);
        QLabel* name = plainLabel(outputName(file), FontRole::caption, ColorRole::primary, this);
        name->setObjectName(QStringLiteral("outputName"));
        name->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // Two lines of text at most; a taller name is cut off so that it cannot stretch its row.
        name->setMaximumHeight(2 * name->fontMetrics().lineSpacing());
        name->setMaximumWidth(tileWidth);
        column->addWidget(name);
    }

protected:
    // QAbstractButton leaves painting to its subclasses. The labels are child widgets and draw
    // themselves over this background, so only the pressed state needs paint.
    void paintEvent(QPaintEvent*) override
    {
        if (!isDown())
            return;
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(panelColor(*this, ColorRole::secondary), 0.12));
    }
};

}  // namespace

void revealInFileManager(const QString& path)
{
    revealInFileManager(path, QDBusConnection::sessionBus());
}

void revealInFileManager(const QString& path, const QDBusConnection& bus)
{
    // Without a bus there is no reply to wait for, so the folder opens before this function
    // returns.
    if (!bus.isConnected()) {
        openFolderOf(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // Full encoding turns a "#" in a file name into %23; left bare it would start the address's
    // fragment and cut the name short.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // The application owns the watcher, so the fallback still works when the widget that asked is
    // gone. The lambda holds its own copy of the path, and the watcher deletes itself after the
    // answer.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher* done) {
        // A bus where nobody owns the file manager's name also answers with an error, so that case
        // ends here too.
        if (done->isError())
            openFolderOf(path);
        done->deleteLater();
    });
}

OutputsSection::OutputsSection(RevealFile reveal, QWidget* parent)
    : PanelSection(QStringLiteral("Outputs"), parent), reveal_(std::move(reveal))
{
    common::checkMainThread("OutputsSection");
    setObjectName(QStringLiteral("outputsSection"));
    body_ = makeSectionNote(QString::fromLatin1(outputsEmptyNote), this);
    content().addWidget(body_);
}

void OutputsSection::setFiles(const std::vector<QUrl>& files)
{
    common::checkMainThread("OutputsSection::setFiles");
    // An unchanged list, order included, keeps its tiles and with them the focus and a press in
    // progress.
    if (files == files_ && body_)
        return;
    files_ = files;
    // The grid and the tiles belong to the body and die with it, so the pointers to them are
    // cleared before anything can use them.
    delete body_;
    grid_ = nullptr;
    tiles_.clear();
    // No real layout has 0 columns, so the next layOutTiles is certain to place the new tiles.
    columns_ = 0;
    const auto folder = outputsFolder(files_);
    if (!folder) {
        setAccessory(nullptr);
        body_ = makeSectionNote(QString::fromLatin1(outputsEmptyNote), this);
        content().addWidget(body_);
        return;
    }

    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("outputsFolder"));
    button->setAutoRaise(true);
    button->setFixedSize(24, 24);
    button->setIcon(common::applySymbol(*button, QStringLiteral("folder")));
    button->setAccessibleName(QString::fromLatin1(outputsFolderAccessibleName));
    button->setToolTip(QString::fromLatin1(outputsFolderToolTip));
    // The folder is copied into the handler; a changed list builds a new button, so the path
    // cannot go stale.
    connect(button, &QToolButton::clicked, this, [this, path = *folder] { reveal_(path); });
    setAccessory(button);

    body_ = new QWidget(this);
    grid_ = new QGridLayout(body_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(tileSpacing);
    grid_->setVerticalSpacing(tileSpacing);
    for (const QUrl& file : files_) {
        auto* tile = new OutputTile(file, body_);
        connect(tile, &QAbstractButton::clicked, this, [this, path = file.toLocalFile()] { reveal_(path); });
        tiles_.push_back(tile);
    }
    content().addWidget(body_);
    // The section's own size may not change, so no resize event can be relied on to place the
    // tiles.
    layOutTiles();
}

void OutputsSection::resizeEvent(QResizeEvent* event)
{
    PanelSection::resizeEvent(event);
    layOutTiles();
}

// Adaptive columns, each at least 72 wide, tiles top-aligned in their cells.
void OutputsSection::layOutTiles()
{
    if (!grid_)
        return;
    const int available = std::max(minimumColumn, contentsRect().width() - 20);
    // A row of n columns has n - 1 gaps, so one extra gap is added before dividing. With 320
    // available, 328 / 80 gives 4 columns, which need 312; a fifth would need 392.
    const int columns = std::max(1, (available + tileSpacing) / (minimumColumn + tileSpacing));
    if (columns == columns_)
        return;
    columns_ = columns;
    // Taking a tile out of the layout does not delete it. The loop below fills row by row: with 4
    // columns, index 5 goes to row 1, column 1.
    for (QWidget* tile : tiles_)
        grid_->removeWidget(tile);
    for (std::size_t index = 0; index < tiles_.size(); ++index)
        grid_->addWidget(tiles_[index], static_cast<int>(index) / columns, static_cast<int>(index) % columns,
                         Qt::AlignTop | Qt::AlignHCenter);
    // A QGridLayout never lowers its column count. After going from 4 columns to 3, the fourth
    // must lose its stretch or it would still take a share of the width.
    for (int column = 0; column < grid_->columnCount(); ++column)
        grid_->setColumnStretch(column, column < columns ? 1 : 0);
}

}  // namespace tavelin::panel
