/*
 * Builds and paints one clickable card for a page. The constructor lays out a header row over a
 * picture area and routes clicks to two signals; showCard then copies a record's values into those
 * widgets, and setCard repeats that when the record differs. Both favicon labels draw from one
 * shared loader: setURL asks for an icon, and refreshFavicons picks up icons that arrive later.
 * The fraction selection_ ties the painting together, since the card's outline and the picture's
 * clip are both computed from it and must agree.
 */
#include "ui/app/panel/tab_card.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/card_effect.h"
#include "ui/app/panel/panel_presenters.h"
#include "ui/app/panel/panel_sections.h"
#include "ui/app/tabs/favicon_loader.h"

namespace tavelin::panel {

namespace {

constexpr qreal cornerRadius = 12;
constexpr int pictureHeight = 150;

// Shared by the card's outline and the picture's clip, so both have the same corner radius.
QPainterPath cardShape(const QRectF& area)
{
    QPainterPath shape;
    shape.addRoundedRect(area, cornerRadius, cornerRadius);
    return shape;
}

// A button drawn only by its children: the card's header text.
class BareButton final : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    // QAbstractButton leaves paintEvent pure virtual, so the class needs this empty body to be
    // instantiated; the child labels paint themselves.
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace

Favicon::Favicon(tabs::FaviconLoader& loader, int size, QWidget* parent) : QLabel(parent), loader_(loader), size_(size)
{
    // The size must be set before refresh(), because setSymbol takes the globe's side from the
    // label's width.
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    refresh();
}

void Favicon::setURL(const std::optional<QUrl>& url)
{
    // An unchanged address is skipped only once its icon is on show, or when there is no address.
    // The same address still waiting for its icon falls through and is requested from the loader
    // again.
    if (url == url_ && (shown_ || !url))
        return;
    url_ = url;
    if (url_)
        loader_.load(url_->toString(QUrl::FullyEncoded));
    // refresh() returns at once while shown_ is set, so it must be cleared before the call below
    // can look up the new address.
    shown_.reset();
    setPixmap(QPixmap());
    refresh();
}

void Favicon::refresh()
{
    if (shown_)
        return;
    if (url_) {
        const QString address = url_->toString(QUrl::FullyEncoded);
        if (auto icon = loader_.favicon(address)) {
            shown_ = address;
            // Unsetting the property lets a later refresh that finds no icon put the globe back,
            // since that branch draws it only while the property is unset.
            setProperty(common::symbolProperty, QVariant());
            setPixmap(QPixmap::fromImage(icon->scaled(QSize(size_, size_) * devicePixelRatioF(), Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation)));
            return;
        }
    }
    if (!property(common::symbolProperty).isValid())
        setSymbol(*this, QStringLiteral("globe"), panelColor(*this, ColorRole::secondary));
}

// The page's picture, cut to fill the card's width and 150 tall from its top
// edge; without one a faint placeholder with the site icon and the title.
class TabCardView::Picture final : public QAbstractButton {
public:
    explicit Picture(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedHeight(pictureHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

    std::optional<QImage> thumbnail;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The card's rounded outline, in this widget's coordinates, inside its border.
        const auto& owner = static_cast<const TabCardView&>(*parentWidget());
        // The cast relies on the parent being the TabCardView, so this widget must not be moved to
        // another parent. The border runs from 1 to 2 like the card's own pen, which keeps the
        // picture off the outline the card painted beneath it.
        const qreal border = 1 + owner.selection_;
        const QRectF card(mapFromParent(QPointF(0, 0)), QSizeF(owner.size()));
        painter.setClipPath(cardShape(card.adjusted(border, border, -border, -border)));
        // A null image has no size to divide by, so it has to leave before the scale is computed.
        if (!thumbnail || thumbnail->isNull()) {
            QColor fill = panelColor(*this, ColorRole::secondary);
            fill.setAlphaF(0.08);
            painter.fillRect(rect(), fill);
            return;
        }
        const QSizeF image = thumbnail->size();
        // The larger ratio makes the image cover the whole area. At 300 by 150, a 1200 by 900
        // image scales by 0.25 to 300 by 225 and loses its bottom 75; a 1200 by 300 one scales by
        // 0.5 to 600 by 150 and loses 150 on either side.
        const qreal scale = std::max(width() / image.width(), height() / image.height());
        const QSizeF drawn = image * scale;
        const QRectF target((width() - drawn.width()) / 2, 0, drawn.width(), drawn.height());
        painter.drawImage(target, *thumbnail);
    }
};

// The agent's mark, pulsing while it is shown unless motion is reduced.
class TabCardView::LiveMark final : public QWidget {
public:
    LiveMark(const Motion& motion, QWidget* parent) : QWidget(parent), motion_(motion)
    {
        setFixedSize(14, 14);
        setObjectName(QStringLiteral("liveMark"));
        setAccessibleName(QString::fromLatin1(cardLiveAccessibleName));
        setToolTip(QString::fromLatin1(cardLiveToolTip));
        icon_ = common::tintedIcon(common::applySymbol(*this, QStringLiteral("dot.radiowaves.left.and.right")),
                                   panelColor(*this, ColorRole::accent), 14);
    }

protected:
    void showEvent(QShowEvent*) override
    {
        // A show event can come while the pulse is running; a second animation would write the
        // same opacity_.
        if (pulse_)
            return;
        pulse_ = motion_.play(
            *this, Spring{1.2, 1.0},
            [this](double progress) {
                // Half a sine wave: opacity is 1 at progress 0, 0.35 at 0.5 and 1 again at 1, so
                // the endless repeat joins without a jump.
                opacity_ = 1 - 0.65 * std::sin(std::numbers::pi * std::clamp(progress, 0.0, 1.0));
                update();
            },
            Motion::Repeat::endless);
        opacity_ = 1;
    }
    void hideEvent(QHideEvent*) override
    {
        // Deleting also clears the QPointer, which lets the next showEvent start a new pulse.
        delete pulse_;
        opacity_ = 1;
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setOpacity(opacity_);
        icon_.paint(&painter, rect());
    }

private:
    const Motion motion_;
    QIcon icon_;
    QPointer<QVariantAnimation> pulse_;
    qreal opacity_ = 1;
};

TabCardView::TabCardView(const AgentTabCard& card, tabs::FaviconLoader& favicons, const Motion& motion, QWidget* parent)
    : QWidget(parent), motion_(motion)
{
    common::checkMainThread("TabCardView");
    setObjectName(QStringLiteral("tabCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 4, 4, 4);
    header->setSpacing(6);
    // The icon and text labels ignore mouse presses, which Qt then passes to their parent, so a
    // click on either one reaches this button.
    titleButton_ = new BareButton(this);
    titleButton_->setObjectName(QStringLiteral("cardTitle"));
    // The picture takes Tab focus and emits the same signal, so the keyboard gets one stop for
    // selecting the card instead of two.
    titleButton_->setFocusPolicy(Qt::NoFocus);
    titleButton_->setCursor(Qt::PointingHandCursor);
    auto* title = new QHBoxLayout(titleButton_);
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(6);
    headerIcon_ = new Favicon(favicons, 14, titleButton_);
    headerText_ = plainLabel(QString(), FontRole::caption, ColorRole::primary, titleButton_);
    headerText_->setObjectName(QStringLiteral("cardHeaderText"));
    headerText_->setWordWrap(false);
    // An ignored width hint keeps a long header text from widening the card; the label takes the
    // room the icon leaves.
    headerText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->addWidget(headerIcon_);
    title->addWidget(headerText_, 1);
    header->addWidget(titleButton_, 1);

    live_ = new LiveMark(motion_, this);
    header->addWidget(live_);

    closeButton_ = new QToolButton(this);
    closeButton_->setObjectName(QStringLiteral("cardClose"));
    closeButton_->setAutoRaise(true);
    closeButton_->setFixedSize(24, 24);
    closeButton_->setIcon(common::tintedIcon(common::applySymbol(*closeButton_, QStringLiteral("xmark")),
                                             panelColor(*this, ColorRole::secondary), 12));
    closeButton_->setToolTip(QString::fromLatin1(cardCloseToolTip));
    header->addWidget(closeButton_);
    column->addLayout(header);

    picture_ = new Picture(this);
    picture_->setObjectName(QStringLiteral("cardPicture"));
    auto* placeholder = new QVBoxLayout(picture_);
    placeholder->setContentsMargins(12, 0, 12, 0);
    placeholder->setSpacing(6);
    placeholder->addStretch(1);
    placeholderIcon_ = new Favicon(favicons, 24, picture_);
    placeholder->addWidget(placeholderIcon_, 0, Qt::AlignHCenter);
    placeholderTitle_ = plainLabel(QString(), FontRole::caption, ColorRole::secondary, picture_);
    placeholderTitle_->setObjectName(QStringLiteral("cardPlaceholderTitle"));
    placeholderTitle_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Room for two lines in the font plainLabel has just set; a title that wraps further is cut
    // off.
    placeholderTitle_->setMaximumHeight(2 * placeholderTitle_->fontMetrics().lineSpacing());
    placeholder->addWidget(placeholderTitle_);
    placeholder->addStretch(1);
    column->addWidget(picture_);

    connect(titleButton_, &QAbstractButton::clicked, this, &TabCardView::selectRequested);
    connect(picture_, &QAbstractButton::clicked, this, &TabCardView::selectRequested);
    connect(closeButton_, &QToolButton::clicked, this, &TabCardView::closeRequested);

    card_ = card;
    // Set directly, so a card created as selected starts with its full outline instead of
    // animating to it.
    selection_ = card.selected ? 1 : 0;
    showCard(card);
}

void TabCardView::setCard(const AgentTabCard& card)
{
    common::checkMainThread("TabCardView::setCard");
    if (card == card_)
        return;
    // Has to be compared before card_ is overwritten on the next line.
    const bool selectionChanged = card.selected != card_.selected;
    card_ = card;
    showCard(card);
    if (!selectionChanged)
        return;
    // Stops a blend still under way, so that two animations never write selection_ together.
    delete selecting_;
    // Starting from the present value avoids a jump when the selection flips midway: deselected at
    // 0.4, the blend runs from 0.4 to 0 and passes 0.2 at half progress.
    const qreal from = selection_;
    const qreal to = card.selected ? 1 : 0;
    // Nobody would see the blend on a hidden card, so it goes straight to the end value.
    if (!isVisible()) {
        selection_ = to;
        update();
        return;
    }
    selecting_ = motion_.play(*this, cardSpring, [this, from, to](double progress) {
        selection_ = std::clamp(from + (to - from) * progress, 0.0, 1.0);
        update();
    });
}

void TabCardView::refreshFavicons()
{
    headerIcon_->refresh();
    placeholderIcon_->refresh();
}

void TabCardView::showCard(const AgentTabCard& card)
{
    headerIcon_->setURL(card.faviconURL);
    headerText_->setText(cardHeaderText(card));
    // Its text is a child label, which assistive technology does not read as the button's name.
    titleButton_->setAccessibleName(headerText_->text());
    live_->setVisible(card.live);
    closeButton_->setAccessibleName(cardCloseAccessibleName(card));
    picture_->setAccessibleName(cardPictureAccessibleName(card));
    picture_->setToolTip(plainTooltip(card.title));
    picture_->thumbnail = card.thumbnail;
    // The same test as in Picture::paintEvent, so the icon and title show exactly when it paints
    // the faint fill.
    const bool placeholder = !card.thumbnail || card.thumbnail->isNull();
    placeholderIcon_->setVisible(placeholder);
    placeholderTitle_->setVisible(placeholder);
    placeholderIcon_->setURL(card.faviconURL);
    placeholderTitle_->setText(card.title);
    picture_->update();
}

void TabCardView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen straddles its path, so the path is inset by half the pen's width to keep the stroke
    // inside the widget. Selected, the pen is 2 wide and the inset 1; plain, they are 1 and 0.5.
    const qreal width = 1 + selection_;
    const QRectF area = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    const QPainterPath shape = cardShape(area);
    painter.fillPath(shape, panelColor(*this, ColorRole::textBackground));
    const QColor plain = panelColor(*this, ColorRole::separator);
    const QColor accent = panelColor(*this, ColorRole::accent);
    // Linear blend per channel, alpha included: with selection_ at 0.25, a channel going from 0.2
    // to 0.6 gives 0.3.
    const auto mix = [this](float from, float to) { return from + (to - from) * static_cast<float>(selection_); };
    const QColor outline = QColor::fromRgbF(mix(plain.redF(), accent.redF()), mix(plain.greenF(), accent.greenF()),
                                            mix(plain.blueF(), accent.blueF()), mix(plain.alphaF(), accent.alphaF()));
    painter.setPen(QPen(outline, width));
    painter.drawPath(shape);
}

}  // namespace tavelin::panel
