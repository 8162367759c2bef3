#pragma once
// TabCardView: one page of the selected chat in the agent panel: a header
// (site icon and address, the live mark while the agent works there, a
// close button) over the page's picture. The header's text and the picture
// select the tab; the close button closes it. Favicon: a site icon from the
// window's favicon loader, the globe while it loads or when it has none.
//
// Threads: main thread only, asserted on creation.

#include <functional>

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>

#include "ui/app/panel/motion.h"
#include "ui/app/panel/panel_records.h"

class QToolButton;
class QVariantAnimation;

namespace tavelin::tabs {
class FaviconLoader;
}

namespace tavelin::panel {

class Favicon final : public QLabel {
    Q_OBJECT

public:
    Favicon(tabs::FaviconLoader& loader, int size, QWidget* parent);

    void setURL(const std::optional<QUrl>& url);
    // Shows the icon once the loader has it (call when any icon arrived).
    void refresh();
    // The address whose icon is on show; nothing while the globe is.
    [[nodiscard]] std::optional<QString> shownURL() const { return shown_; }

private:
    tabs::FaviconLoader& loader_;
    const int size_;
    std::optional<QUrl> url_;
    std::optional<QString> shown_;
};

class TabCardView final : public QWidget {
    Q_OBJECT

public:
    TabCardView(const AgentTabCard& card, tabs::FaviconLoader& favicons, const Motion& motion,
                QWidget* parent = nullptr);

    [[nodiscard]] const AgentTabCard& card() const { return card_; }
    void setCard(const AgentTabCard& card);
    void refreshFavicons();

signals:
    void selectRequested();
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class Picture;
    class LiveMark;

    void showCard(const AgentTabCard& card);

    AgentTabCard card_;
    QAbstractButton* titleButton_ = nullptr;
    Favicon* headerIcon_ = nullptr;
    QLabel* headerText_ = nullptr;
    LiveMark* live_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    Picture* picture_ = nullptr;
    Favicon* placeholderIcon_ = nullptr;
    QLabel* placeholderTitle_ = nullptr;
    const Motion motion_;
    // 0 plain, 1 selected; the outline blends between them.
    qreal selection_ = 0;
    QPointer<QVariantAnimation> selecting_;
};

}  // namespace tavelin::panel
