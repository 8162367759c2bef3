/*
 * Builds and updates the widgets of a chat transcript. A factory visits an item's content and
 * makes the matching row, which remembers the index of its variant alternative; later content of
 * that same alternative goes through setContent and changes the widgets in place. Most of the care
 * goes into replies, whose Markdown is rendered lazily from measuring and painting, and into tool
 * steps, whose indicator, badge and picture follow the step's state. Child widgets are created
 * without a parent and get one, and with it their owner, when they join a layout.
 */
#include "ui/app/panel/chat_row.h"

#include <cmath>

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/chat_presenters.h"
#include "ui/app/panel/markdown.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::panel {

namespace {

constexpr int rowPaddingY = 4;

// The index of the content case T.
template <class T, class Variant>
struct CaseIndex;
template <class T, class... Cases>
struct CaseIndex<T, std::variant<Cases...>> {
    // Finds T's position at compile time. For T = B in variant<A, B, C>, `same` is {false, true,
    // false} and the loop stops at 1. A type that isn't among the cases runs past the array, which
    // a constant expression forbids, so the mistake is a compile error.
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Cases>...};
        std::size_t index = 0;
        while (!same[index])
            ++index;
        return index;
    }();
};
template <class T>
constexpr std::size_t caseOf()
{
    return CaseIndex<T, ChatItem::Content>::value;
}

// A rounded box filled with the secondary colour faintly, behind its
// children.
class Bubble final : public QWidget {
public:
    Bubble(qreal radius, qreal opacity) : radius_(radius), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The colour is looked up at each paint, so the bubble follows a changed palette without
        // being told.
        painter.setBrush(withOpacity(roleColor(ColorRole::secondary, palette()), opacity_));
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    qreal radius_;
    qreal opacity_;
};

class UserRow final : public ChatRow {
public:
    UserRow(const QString& text, bool compact) : ChatRow(caseOf<row::User>())
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, rowPaddingY, 0, rowPaddingY);
        layout->setSpacing(0);
        // The expanding spacer takes the spare width and so pushes the bubble to the trailing
        // edge. Its width hint, smaller in the compact side chat, is the gap kept in front of a
        // long message.
        layout->addSpacerItem(new QSpacerItem(compact ? 24 : 60, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
        auto* bubble = new Bubble(14, 0.12);
        auto* inside = new QHBoxLayout(bubble);
        inside->setContentsMargins(12, 8, 12, 8);
        text_ = plainLabel({}, FontRole::body, ColorRole::primary);
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        inside->addWidget(text_);
        layout->addWidget(bubble);
        show(text);
    }

    // std::get throws on another alternative, so the caller must compare contentCase() with the
    // content's index first. The other rows rely on the same check.
    void setContent(const ChatItem::Content& content) override { show(std::get<row::User>(content).text); }

private:
    // Sets label and accessible name together so that they stay equal. Within this class the name
    // hides QWidget::show().
    void show(const QString& text)
    {
        text_->setText(text);
        setAccessibleName(userRowAccessibleName(text));
    }

    QLabel* text_;
};

class NoticeRow final : public ChatRow {
public:
    explicit NoticeRow(const QString& text) : ChatRow(caseOf<row::Notice>())
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        text_ = plainLabel(text, FontRole::callout, ColorRole::secondary);
        layout->addWidget(text_);
    }

    void setContent(const ChatItem::Content& content) override { text_->setText(std::get<row::Notice>(content).text); }

private:
    QLabel* text_;
};

class ErrorRow final : public ChatRow {
public:
    explicit ErrorRow(const QString& text) : ChatRow(caseOf<row::Error>())
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        const QColor red = roleColor(ColorRole::red, palette());
        // Top alignment keeps the symbol beside the first line when the message is taller than the
        // icon.
        layout->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle"), red, 14), 0, Qt::AlignTop);
        text_ = plainLabel(text, FontRole::body, ColorRole::red);
        layout->addWidget(text_, 1);
    }

    void setContent(const ChatItem::Content& content) override { text_->setText(std::get<row::Error>(content).text); }

private:
    QLabel* text_;
};

// A tool step's indicator: a turning arc while running (still when motion
// is reduced), the code symbol once done or failed.
class StepIndicator final : public QWidget {
public:
    explicit StepIndicator(const Motion& motion) : motion_(motion) { setFixedSize(16, 16); }

    // May be called repeatedly in the same state, as each content update of a tool step does.
    // Reduced motion is asked about here and not during the animation, so a changed setting takes
    // effect at the next call.
    void setRunning(bool running)
    {
        running_ = running;
        const QString symbol = running ? QString() : QStringLiteral("chevron.left.forwardslash.chevron.right");
        icon_ = common::tintedIcon(common::applySymbol(*this, symbol), roleColor(ColorRole::tertiary, palette()), 12);
        if (running && !motion_.reducesMotion()) {
            // Created on first need, so a step that arrives finished or runs with reduced motion
            // has no animation object. The widget is its parent and deletes it.
            if (!spin_) {
                spin_ = new QVariantAnimation(this);
                spin_->setStartValue(0.0);
                // 360 degrees looks the same as 0, so the endless loop turns once a second without
                // a visible jump.
                spin_->setEndValue(360.0);
                spin_->setDuration(1000);
                spin_->setLoopCount(-1);
                connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& angle) {
                    angle_ = angle.toDouble();
                    update();
                });
            }
            // Starting an animation that already runs does nothing, so an update in mid-turn
            // doesn't throw the arc back to its start.
            spin_->start();
        } else if (spin_) {
            // Also reached while running if motion has been reduced since; the arc then stays at
            // its last angle.
            spin_->stop();
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!running_) {
            const QRect box((width() - 12) / 2, (height() - 12) / 2, 12, 12);
            icon_.paint(&painter, box);
            return;
        }
        // Three pixels off each side leave a 10 x 10 ring in the 16 x 16 widget, with room for the
        // pen's width.
        const QRectF ring = QRectF(rect()).adjusted(3, 3, -3, -3);
        painter.setPen(QPen(withOpacity(roleColor(ColorRole::secondary, palette()), 0.25), 1.5));
        painter.drawEllipse(ring);
        painter.setPen(QPen(roleColor(ColorRole::secondary, palette()), 1.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
        // Negating the angle makes the arc turn clockwise, and 90 * 16 spans a quarter of the
        // ring. At angle 90 the start is -1440, six o'clock, and the arc reaches back up to three
        // o'clock.
        painter.drawArc(ring, int(-angle_ * 16), 90 * 16);
    }

private:
    Motion motion_;
    bool running_ = false;
    qreal angle_ = 0;
    QIcon icon_;
    QVariantAnimation* spin_ = nullptr;
};

class ErrorBadge final : public QLabel {
public:
    ErrorBadge() : QLabel(QStringLiteral("Error"))
    {
        setTextFormat(Qt::PlainText);
        QFont font = roleFont(FontRole::caption2);
        font.setWeight(QFont::Medium);
        setFont(font);
        QPalette colours = palette();
        // QLabel draws plain text in the palette's WindowText colour, so changing that role is
        // enough to turn the text red.
        colours.setColor(QPalette::WindowText, roleColor(ColorRole::red, colours));
        setPalette(colours);
        setContentsMargins(6, 2, 6, 2);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            // The inner block ends this painter before QLabel starts its own, because a widget can
            // have one active painter at a time. The fill comes first so that the text lands on
            // top of it.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(roleColor(ColorRole::red, palette()), 0.14));
            // Half the height as radius rounds the ends fully, giving a pill at any font size.
            const qreal radius = height() / 2.0;
            painter.drawRoundedRect(QRectF(rect()), radius, radius);
        }
        QLabel::paintEvent(event);
    }
};

}  // namespace

ChatRow::ChatRow(std::size_t contentCase) : case_(contentCase)
{
    common::checkMainThread("ChatRow");
}

std::unique_ptr<ChatRow> ChatRow::make(const ChatItem::Content& content, bool compact, const Motion& motion)
{
    common::checkMainThread("ChatRow::make");
    // One overload per alternative: std::visit doesn't compile if the variant gains a case without
    // one here. The Motion reference lives just for this call; the tool row keeps its own copy.
    struct Maker {
        bool compact;
        const Motion& motion;
        std::unique_ptr<ChatRow> operator()(const row::User& r) const
        {
            return std::make_unique<UserRow>(r.text, compact);
        }
        std::unique_ptr<ChatRow> operator()(const row::Assistant& r) const
        {
            return std::make_unique<AssistantRow>(r.text);
        }
        std::unique_ptr<ChatRow> operator()(const row::Tool& r) const
        {
            return std::make_unique<ToolStepRow>(r, motion);
        }
        std::unique_ptr<ChatRow> operator()(const row::Notice& r) const { return std::make_unique<NoticeRow>(r.text); }
        std::unique_ptr<ChatRow> operator()(const row::Error& r) const { return std::make_unique<ErrorRow>(r.text); }
    };
    return std::visit(Maker{compact, motion}, content);
}

// The reply's text view: a read-only browser as tall as its document, with
// no scrolling of its own (wheel and page keys go to the transcript).
class AssistantRow::Text final : public QTextBrowser {
public:
    Text()
    {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Without this, QTextBrowser would try to load a clicked link as its own next document.
        // Clicks are handled through anchorClicked instead.
        setOpenLinks(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        setFocusPolicy(Qt::ClickFocus);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        // With no margin, frame or scroll bars, the document has the widget's full width, so a
        // height measured for a given width is the height that gets painted.
        document()->setDocumentMargin(0);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // Our own formats only ever carry http, https and mailto addresses.
        connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { QDesktopServices::openUrl(url); });
    }

    void setSourceText(const QString& text)
    {
        // Unchanged text that is already rendered costs nothing. An empty first text also returns
        // here, so such a row has no render until real text comes.
        if (text == text_ && !dirty_)
            return;
        text_ = text;
        dirty_ = true;
        // Both requests are needed: the first makes the layout measure again, the second brings a
        // paint even if the size turns out unchanged.
        updateGeometry();
        viewport()->update();
    }

    const QString& renderedText() const { return rendered_; }
    int renderCount() const { return renders_; }

    bool hasHeightForWidth() const override { return true; }

    // Say chunk A arrives and is measured: it renders and sets renderedSincePaint_. If chunk B
    // comes before the paint, measuring returns A's height without rendering. The paint then
    // renders B and asks for a new measure, which finds the text clean and returns B's height.
    int heightForWidth(int width) const override
    {
        // Measuring renders too, unless a render already happened since
        // the last paint: then the next paint renders.
        if (!renderedSincePaint_)
            const_cast<Text*>(this)->render();
        QTextDocument& document = *this->document();
        // Setting the width lays the document out again, so it is skipped when the width is the
        // same.
        if (document.textWidth() != width)
            document.setTextWidth(width);
        return int(std::ceil(document.size().height()));
    }

    QSize sizeHint() const override
    {
        // Before the first layout there may be no width yet; 400 stands in so that the hint still
        // has a plausible height.
        const int width = this->width() > 0 ? this->width() : 400;
        return {width, heightForWidth(width)};
    }

    // Lets the layout narrow the row freely, in place of the minimum a scroll area would ask for.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // A render here can change the height after the layout has been settled, hence the new
        // geometry request. The flag is cleared after render(), which sets it, so that the next
        // measure may render again.
        if (render())
            updateGeometry();
        renderedSincePaint_ = false;
        QTextBrowser::paintEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
            // An ignored event travels on to the parent widget. Other keys, such as copy, still
            // reach the browser.
            event->ignore();
            return;
        default:
            QTextBrowser::keyPressEvent(event);
        }
    }

    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

private:
    // True when the document changed.
    bool render()
    {
        if (!dirty_)
            return false;
        dirty_ = false;
        // Font and colours are read at render time, so the written formats carry the look of that
        // moment.
        MarkdownLook look{
            .font = font(),
            .codeFont = roleFont(FontRole::code, font()),
            .codeBackground = withOpacity(roleColor(ColorRole::secondary, palette()), 0.12),
            .linkColor = roleColor(ColorRole::accent, palette()),
            .lineSpacing = 2,
        };
        // The document keeps its width; setting it again would lay the
        // whole reply out anew.
        writer_.write(*document(), text_, look);
        rendered_ = text_;
        ++renders_;
        renderedSincePaint_ = true;
        return true;
    }

    InlineMarkdownWriter writer_;
    QString text_;
    QString rendered_;
    bool dirty_ = false;
    bool renderedSincePaint_ = false;
    int renders_ = 0;
};

// `text_` has no parent until addWidget hands it to this row. Setting the text just marks it as
// waiting; nothing is rendered in the constructor.
AssistantRow::AssistantRow(const QString& text) : ChatRow(caseOf<row::Assistant>()), text_(new Text)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, rowPaddingY, 0, rowPaddingY);
    layout->addWidget(text_);
    text_->setSourceText(text);
}

void AssistantRow::setContent(const ChatItem::Content& content)
{
    text_->setSourceText(std::get<row::Assistant>(content).text);
}

QString AssistantRow::renderedText() const
{
    // Can lag behind the last setContent, since it changes with a render and not with new text.
    return text_->renderedText();
}

int AssistantRow::renderCount() const
{
    return text_->renderCount();
}

QTextBrowser& AssistantRow::textView() const
{
    return *text_;
}

// A screenshot cut to fill 168 x 108 with its top kept, in a rounded frame.
class ToolStepRow::Thumbnail final : public QWidget {
public:
    Thumbnail() { setFixedSize(168, 108); }

    void setImage(const QImage& image)
    {
        image_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath shape;
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        shape.addRoundedRect(frame, 10, 10);
        painter.setClipPath(shape);
        if (!image_.isNull()) {
            // Scales by the larger of the two ratios so that no gap is left. A 1280 x 800 picture
            // becomes 172.8 x 108 and loses 2.4 at each side. An 800 x 1600 one becomes 168 x 336,
            // and as y is 0 it loses 228 at the bottom.
            const QSizeF filled = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
            const QRectF target((width() - filled.width()) / 2, 0, filled.width(), filled.height());
            painter.drawImage(target, image_);
        }
        // The outline is drawn unclipped, because the clip would cut off the half of its pen that
        // lies outside the path. A null image leaves just this outline.
        painter.setClipping(false);
        painter.setPen(QPen(roleColor(ColorRole::separator, palette()), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }

private:
    QImage image_;
};

ToolStepRow::ToolStepRow(const row::Tool& tool, const Motion& motion) : ChatRow(caseOf<row::Tool>()), motion_(motion)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    line_ = new QWidget;
    auto* lineLayout = new QHBoxLayout(line_);
    lineLayout->setContentsMargins(0, 0, 0, 0);
    lineLayout->setSpacing(8);
    auto* indicator = new StepIndicator(motion_);
    indicator_ = indicator;
    lineLayout->addWidget(indicator_, 0, Qt::AlignVCenter);
    title_ = plainLabel({}, FontRole::callout, ColorRole::secondary);
    lineLayout->addWidget(title_, 1);
    badge_ = new ErrorBadge;
    lineLayout->addWidget(badge_, 0, Qt::AlignVCenter);
    layout->addWidget(line_);

    // The wrapper holds the indent, so hiding it removes the picture's space as well. Its left
    // margin of 24 is the indicator's 16 plus the line's spacing of 8, which puts the picture
    // under the title.
    auto* picture = new QWidget;
    auto* pictureLayout = new QHBoxLayout(picture);
    pictureLayout->setContentsMargins(24, 0, 0, 0);
    thumbnail_ = new Thumbnail;
    pictureLayout->addWidget(thumbnail_);
    pictureLayout->addStretch(1);
    layout->addWidget(picture);
    // Must come last: it touches all the children, and a widget made visible before it has a
    // parent would open as a window of its own.
    show(tool);
}

void ToolStepRow::setContent(const ChatItem::Content& content)
{
    show(std::get<row::Tool>(content));
}

QWidget* ToolStepRow::thumbnail() const
{
    // isHidden() reports the explicit hiding done in show(). isVisible() would also be false for a
    // picture whose row isn't on screen yet.
    return thumbnail_->parentWidget()->isHidden() ? nullptr : thumbnail_;
}

void ToolStepRow::show(const row::Tool& tool)
{
    // The cast holds because the constructor assigns nothing but a StepIndicator; the header knows
    // it just as a QWidget, as its type is local to this file.
    static_cast<StepIndicator*>(indicator_)->setRunning(tool.state == ToolState::running);
    title_->setText(tool.title);
    // At most two lines of title.
    title_->setMaximumHeight(2 * title_->fontMetrics().lineSpacing());
    line_->setAccessibleName(toolStepAccessibleName(tool.title, tool.state));
    badge_->setVisible(tool.state == ToolState::failed);
    // Without a picture the thumbnail keeps its earlier image, but the hidden wrapper keeps it out
    // of sight and thumbnail() returns null.
    thumbnail_->parentWidget()->setVisible(tool.image.has_value());
    if (tool.image) {
        thumbnail_->setImage(*tool.image);
        thumbnail_->setAccessibleName(screenshotAccessibleName(tool.title));
    }
}

EmptyChatView::EmptyChatView(AgentKind kind, ChatPlacement placement) : placement_(placement)
{
    common::checkMainThread("EmptyChatView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 24, 0, 24);
    layout->setSpacing(6);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    const QFont headline = roleFont(FontRole::headline);
    // Sized by the headline font's height so that symbol and heading match.
    heading->addWidget(symbolLabel(QStringLiteral("bubble.left.and.text.bubble.right"),
                                   roleColor(ColorRole::primary, palette()), QFontMetrics(headline).height()));
    QLabel* title = plainLabel(QStringLiteral("New chat"), FontRole::headline, ColorRole::primary);
    heading->addWidget(title, 1);
    layout->addLayout(heading);
    text_ = plainLabel({}, FontRole::body, ColorRole::secondary);
    layout->addWidget(text_);
    // Fills the label created empty above, so the sentence is put together in one place. The
    // placement stays fixed for the view's life; just the kind can change.
    setKind(kind);
}

void EmptyChatView::setKind(AgentKind kind)
{
    text_->setText(emptyChatText(kind, placement_));
}

QString EmptyChatView::text() const
{
    return text_->text();
}

}  // namespace tavelin::panel
