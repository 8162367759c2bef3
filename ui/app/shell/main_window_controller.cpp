/*
 * Ties one browser window together: a splitter holds the sidebar, the page and the chat panel, and
 * one tab model feeds the three. Commands from the menu, the buttons and the address field act on
 * the tab model, whose reports return through the tabManagerDid methods and redraw the sidebar,
 * the navigation bar and the panel. Address, loading state and find state live in the tab, so a
 * redraw copies them from the active one. Which chat the panel shows is settled in refreshPanel(),
 * while setCollapsed() carries out the programmed pane moves. A primary window also keeps its
 * frame in the settings; a secondary one passes requests for new chats to a callback.
 */
#include "ui/app/shell/main_window_controller.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "ui/app/common/main_thread.h"
#include "ui/app/common/out_of_sight.h"
#include "ui/app/panel/agent_inspector_view_controller.h"
#include "ui/app/panel/agent_panel_model.h"
#include "ui/app/shell/browser_container.h"
#include "ui/app/shell/find_bar.h"
#include "ui/app/shell/find_in_page.h"
#include "ui/app/shell/main_menu.h"
#include "ui/app/shell/navigation_bar.h"
#include "ui/app/shell/panel_choice.h"
#include "ui/app/shell/sidebar/sidebar_tear_off.h"
#include "ui/app/shell/sidebar/sidebar_view_controller.h"
#include "ui/app/shell/splitter_accessible.h"
#include "ui/app/shell/window_commands.h"
#include "ui/app/tabs/session_keeper.h"
#include "ui/app/tabs/sheet_actions.h"
#include "ui/app/tabs/tab_chat.h"

namespace tavelin::shell {

namespace {

constexpr int paneAnimationMilliseconds = 200;

// The panel shows the agent panel's chats; a window given other chats (the
// tab model's tests) shows none.
panel::AgentChat* panelChat(const std::shared_ptr<tabs::TabChat>& chat)
{
    // The cast gives null both for a tab without a chat and for a chat of another kind, so callers
    // test one result for both cases. The pointer is borrowed: the shared pointer passed in still
    // owns the chat.
    return dynamic_cast<panel::AgentChat*>(chat.get());
}

}  // namespace

// The tab model comes before the sidebar in the list because the sidebar takes a reference to it.
// The body then builds the panes, wires their callbacks, connects the tab model and registers the
// window before drawing for the first time.
MainWindowController::MainWindowController(bool primary, WindowServices services)
    : primary_(primary),
      services_(std::move(services)),
      manager_(tabs::TabManager::create(services_.tabs)),
      split_(new QSplitter(Qt::Horizontal)),
      sidebarPane_(new QWidget),
      // The sidebar goes with the window: its closures may hold the window.
      sidebar_(new SidebarViewController(
          *manager_, primary,
          {.sendAction = [this](MenuAction action) { perform(action, 0); }, .updater = services_.updater})),
      container_(new BrowserContainerViewController),
      panelPane_(new QWidget),
      inspector_(new panel::AgentInspectorViewController),
      panelWidth_(panel::AgentInspectorViewController::minimumPanelWidth)
{
    common::checkMainThread("MainWindowController");
    setWindowTitle(QStringLiteral("tavelin"));
    // The toolbar's identifier: there is no toolbar, so the window carries it.
    setObjectName(QString::fromLatin1(primary ? "tavelin.main" : "tavelin.secondary"));
    setMinimumSize(640, 400);

    sidebarPane_->setObjectName(QStringLiteral("sidebarPane"));
    common::readInSight(*sidebarPane_, QAccessible::Client);
    auto* sidebarLayout = new QVBoxLayout(sidebarPane_);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    // A widget never gets narrower than its minimum, so a collapsed pane has
    // none; an open one has its limit (see setCollapsed).
    sidebarPane_->setMaximumWidth(sidebarMaximum);
    sidebarLayout->addWidget(sidebar_);
    panelPane_->setObjectName(QStringLiteral("panelPane"));
    common::readInSight(*panelPane_, QAccessible::Client);
    auto* panelLayout = new QVBoxLayout(panelPane_);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(inspector_);
    // A collapsed pane's content is hidden, so no key reaches it.
    sidebar_->hide();
    inspector_->hide();
    connect(&sidebar_->sidebarButton(), &QToolButton::clicked, this, &MainWindowController::toggleSidebar);
    sidebar_->onTearOff = [this](tabs::Tab& tab, QPoint point) { tearOff(tab, point); };
    container_->setMinimumWidth(pageMinimum);
    panelPane_->setMaximumWidth(panelMaximum);

    split_->setObjectName(QStringLiteral("splitView"));
    // The handles read as separators named by these.
    installSplitterAccessibility();
    sidebarPane_->setAccessibleName(QStringLiteral("Sidebar"));
    container_->setAccessibleName(QStringLiteral("Page"));
    panelPane_->setAccessibleName(QStringLiteral("Chat Panel"));
    split_->setHandleWidth(1);
    split_->addWidget(sidebarPane_);
    split_->addWidget(container_);
    split_->addWidget(panelPane_);
    // The side panes may be dragged down to nothing but the page may not. The page is also the one
    // pane with a stretch factor, so it takes up a change in the window's width while the side
    // panes keep theirs.
    split_->setCollapsible(0, true);
    split_->setCollapsible(1, false);
    split_->setCollapsible(2, true);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setStretchFactor(2, 0);
    // Both side panes start at width 0, which matches their contents being hidden above;
    // isCollapsed() reads these sizes.
    split_->setSizes({0, contentWidth, 0});
    setCentralWidget(split_);
    // A pane dragged open by hand gets its limits back; one dragged shut loses them.
    connect(split_, &QSplitter::splitterMoved, this, [this] {
        // While a pane is animated its minimum width belongs to setCollapsed(), whose closing step
        // sets the final one, so a drag in that time is left alone here.
        if (isAnimating())
            return;
        QList<int> sizes = split_->sizes();
        for (const Pane pane : {Pane::sidebar, Pane::panel}) {
            const int index = paneIndex(pane);
            QWidget& widget = *split_->widget(index);
            const int minimum = paneMinimum(pane);
            if (sizes[index] == 0) {
                widget.setMinimumWidth(0);
            } else if (sizes[index] < minimum) {
                // The missing width is taken from the page so the total stays the same. With a
                // minimum of 200 and sizes of 150, 900 and 0, the page gives up 50 and the sizes
                // become 200, 850 and 0.
                widget.setMinimumWidth(minimum);
                sizes[1] -= minimum - sizes[index];
                sizes[index] = minimum;
                split_->setSizes(sizes);
            } else {
                widget.setMinimumWidth(minimum);
            }
        }
        stateChanged();
    });
    if (services_.menu)
        services_.menu->attach(*menuBar());

    wireNavigationBar();
    setUpDownloads();

    resize(contentWidth, contentHeight);
    // Subtracting the window's own centre puts its middle on the middle of the free screen area.
    // On a free area of 1920 by 1080 at the origin, a window of 1200 by 800 gets its top left
    // corner at 360, 140.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Runs after the default size and position are set, so a primary window with no stored frame
    // keeps those, as does a secondary window.
    if (primary_ && services_.settings) {
        const QByteArray frame = services_.settings->value(QString::fromLatin1(frameKey)).toByteArray();
        if (!frame.isEmpty())
            restoreGeometry(frame);
    }

    // Reports from the tab model reach the container, the sidebar and the navigation bar, so the
    // window becomes the delegate only after these are built and wired.
    manager_->setDelegate(this);
    manager_->setWindow(this);

    installPanelActions();
    FindBar& bar = findBar();
    // The bar keeps these callbacks, so they hold the window through a QPointer, which turns null
    // when the window is destroyed, and do nothing after that.
    QPointer<MainWindowController> self(this);
    bar.onQueryChange = [self](const QString& query) {
        if (self)
            self->findQueryChanged(query);
    };
    bar.onNext = [self] {
        if (self)
            self->stepFind(true);
    };
    bar.onPrevious = [self] {
        if (self)
            self->stepFind(false);
    };
    bar.onClose = [self] {
        if (self)
            self->closeFindBar();
    };

    // snapshot() and perform() read the tab model and the panes, so the window is registered only
    // once both are in place.
    if (services_.router)
        services_.router->registerWindow(*this, *this);
    // The bar and the panel get their first state here, without waiting for a report from the tab
    // model.
    refreshChrome();
    refreshPanel();
}

// The window first leaves the router and stops being the tab model's delegate, so that neither
// calls into it while it is being taken apart. The animation is stopped because its closures
// resize the splitter and the panes.
MainWindowController::~MainWindowController()
{
    if (services_.router)
        services_.router->unregisterWindow(*this);
    manager_->setDelegate(nullptr);
    if (animation_)
        animation_->stop();
    // Before the tab model it shows.
    delete sidebar_;
}

NavigationBar& MainWindowController::navigationBar() const
{
    return container_->navigationBar();
}

FindBar& MainWindowController::findBar() const
{
    return container_->findBar();
}

panel::AgentPanelModel& MainWindowController::panelModel() const
{
    return inspector_->model();
}

panel::AgentChat* MainWindowController::sideChat() const
{
    return sideChat_;
}

void MainWindowController::wireNavigationBar()
{
    NavigationBar& bar = navigationBar();
    QLineEdit& field = bar.field();
    field.setPlaceholderText(QStringLiteral("Search or enter address"));
    field.setAccessibleName(QStringLiteral("Address and search"));
    // The filter sees a key before the field does, which lets fieldKeyPressed() use the arrows,
    // Return and Escape for the suggestion list first.
    field.installEventFilter(this);
    connect(&field, &QLineEdit::returnPressed, this, &MainWindowController::omniboxSubmitted);
    // Only the user's edits: the text set by beginEditing opens nothing.
    connect(&field, &QLineEdit::textEdited, this, [this](const QString& text) { suggestions().update(text); });
    connect(&bar.backButton(), &QToolButton::clicked, this, &MainWindowController::goBack);
    connect(&bar.forwardButton(), &QToolButton::clicked, this, &MainWindowController::goForward);
    connect(&bar.reloadButton(), &QToolButton::clicked, this, &MainWindowController::reloadOrStop);
    connect(&bar.panelButton(), &QToolButton::clicked, this, &MainWindowController::toggleAgentPane);
    connect(&bar.sidebarButton(), &QToolButton::clicked, this, &MainWindowController::toggleSidebar);
    QPointer<MainWindowController> self(this);
    bar.onBeginEditing = [self] {
        if (self)
            self->focusOmnibox();
    };
}

// Gives the panel its commands. Tabs are named by identifier and looked up again when a command
// runs, so a card whose tab has closed in the meantime does nothing instead of using a dead
// pointer.
void MainWindowController::installPanelActions()
{
    panel::AgentPanelModel& model = panelModel();
    QPointer<MainWindowController> self(this);
    model.select = [self](tabs::TabID id) {
        if (!self)
            return;
        if (tabs::Tab* tab = self->manager_->tab(id))
            self->manager_->activate(*tab);
    };
    model.close = [self](tabs::TabID id) {
        if (!self)
            return;
        if (tabs::Tab* tab = self->manager_->tab(id))
            self->manager_->close(*tab);
    };
    model.newChat = [self] {
        if (self)
            self->newAgentTab();
    };
    model.newSideChat = [self] {
        if (self)
            self->newSideChat();
    };
    // The panel picks which chat becomes the side chat. The pointer is set first because
    // showSideChat() would otherwise keep the old one, or open a new chat if there was none.
    model.showSideChat = [self](panel::AgentChat& chat) {
        if (!self)
            return;
        self->sideChat_ = &chat;
        self->showSideChat();
    };
    // The chat already has a host tab, so turning it into a tab only means activating that host.
    // The host must still exist and be in this window's strip. The open flag is cleared before
    // activation, because the report that follows runs refreshPanel(), which reads it.
    model.openSideChatAsTab = [self] {
        if (!self || !self->sideChat_)
            return;
        const std::shared_ptr<tabs::Tab> host = self->sideChat_->host();
        if (!host || !self->manager_->tab(host->id()))
            return;
        self->sideChatOpen_ = false;
        self->manager_->activate(*host);
    };
    // Closes the chat itself, whereas closePanel below only clears the open flag and keeps the
    // chat for the next time. The flag goes first so that a refresh set off by the closing already
    // sees the side chat as shut.
    model.closeSideChat = [self] {
        if (!self)
            return;
        self->sideChatOpen_ = false;
        if (self->sideChat_)
            self->sideChat_->close();
        self->refreshPanel();
    };
    model.closePanel = [self] {
        if (!self)
            return;
        self->sideChatOpen_ = false;
        self->refreshPanel();
    };
}

// Panes.

int MainWindowController::paneIndex(Pane pane) const
{
    return pane == Pane::sidebar ? 0 : 2;
}

int MainWindowController::paneMinimum(Pane pane) const
{
    return pane == Pane::sidebar ? sidebarMinimum : panel::AgentInspectorViewController::minimumPanelWidth;
}

// A pane in motion is judged by where it is headed, not by its present width. A sidebar closing
// from 300 counts as collapsed from the first step, so a second toggle in mid-move turns it round.
bool MainWindowController::isCollapsed(Pane pane) const
{
    if (animating_ == pane && animation_)
        return animation_->endValue().toInt() == 0;
    return split_->sizes().value(paneIndex(pane)) == 0;
}

bool MainWindowController::isAnimating() const
{
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

// Does nothing when the pane is already in the wanted state or on its way there. Otherwise it
// settles a move in progress, works out the target width and then either jumps to it or animates,
// both ending in the same finish closure.
void MainWindowController::setCollapsed(Pane pane, bool collapsed, bool animated)
{
    common::checkMainThread("MainWindowController::setCollapsed");
    if (isCollapsed(pane) == collapsed)
        return;
    // Setting the time to the end makes a running animation apply its last value and emit
    // finished, so the earlier move's finish closure restores that pane's minimum and clears
    // animating_ before this move sets its own. The animation then stops by itself, and the stop()
    // that follows has nothing left to do.
    if (animation_) {
        // The other pane's move ends where it was headed.
        animation_->setCurrentTime(animation_->duration());
        animation_->stop();
    }
    const int index = paneIndex(pane);
    QWidget& widget = *split_->widget(index);
    const int minimum = paneMinimum(pane);
    // Read after the earlier move has been settled. A pane turned round half-way thus starts from
    // its final width, and a collapse does not remember a width that was only passed through.
    const int from = split_->sizes().value(index);
    // The width to return to is kept for each side pane. Opening clamps it to the pane's limits,
    // so a remembered 500 under a maximum of 400 opens at 400. Collapsing stores the present
    // width, raised to the minimum if it is smaller, so that the pane never reopens as a sliver.
    if (!collapsed) {
        int& remembered = pane == Pane::sidebar ? sidebarWidth_ : panelWidth_;
        remembered = std::clamp(remembered, minimum, widget.maximumWidth());
    } else {
        (pane == Pane::sidebar ? sidebarWidth_ : panelWidth_) = std::max(from, minimum);
    }
    const int to = collapsed ? 0 : (pane == Pane::sidebar ? sidebarWidth_ : panelWidth_);
    // Gives the pane its width and lets the page absorb the difference, leaving the other side
    // pane alone. From 0, 1000 and 300, opening the sidebar to 200 keeps the total of 1300 and
    // gives 200, 800 and 300. The page is held at 0 or more when the side panes alone exceed the
    // total.
    auto apply = [this, index](int width) {
        QList<int> sizes = split_->sizes();
        const int total = sizes.value(0) + sizes.value(1) + sizes.value(2);
        sizes[index] = width;
        sizes[1] = std::max(0, total - sizes.value(0) - sizes.value(2));
        split_->setSizes(sizes);
    };
    QWidget& content = pane == Pane::sidebar ? static_cast<QWidget&>(*sidebar_) : *inspector_;
    // The content is shown before the pane grows and hidden only in the finish closure, so it
    // stays visible throughout both an opening and a closing move.
    if (to != 0)
        content.show();
    // The minimum is set before the width, because a pane cannot reach 0 while it still has a
    // minimum. animating_ is cleared before the report, so that a reader of isCollapsed() gets the
    // sizes just applied.
    auto finish = [this, &widget, &content, minimum, apply, to] {
        widget.setMinimumWidth(to == 0 ? 0 : minimum);
        apply(to);
        if (to == 0)
            content.hide();
        animating_.reset();
        stateChanged();
    };
    // A window that is not on screen has nothing to animate, so the pane goes straight to its end
    // state, as during construction.
    if (!animated || !isVisible()) {
        finish();
        return;
    }
    // In between, the pane may be narrower than its limit; 1, not 0, so the
    // splitter does not take it for collapsed.
    widget.setMinimumWidth(1);
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(paneAnimationMilliseconds);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [apply](const QVariant& value) { apply(std::max(1, value.toInt())); });
    connect(animation, &QVariantAnimation::finished, this, finish);
    // Both are set before start(), so that isCollapsed() and isAnimating() already answer for this
    // move when the first value arrives.
    animation_ = animation;
    animating_ = pane;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The tab model's reports.

void MainWindowController::tabManagerDidChangeTabs(tabs::TabManager&)
{
    container_->update(manager_->tabs(), manager_->activeTab());
    sidebar_->reloadTabs();
    refreshPanel();
    stateChanged();
    if (session)
        session->tabsChanged();
}

// The navigation bar shows the active tab alone, so a change in a background tab leaves it as it
// is. The panel is refreshed in either case, because its cards carry titles, addresses and
// pictures of other tabs too.
void MainWindowController::tabManagerDidUpdate(tabs::TabManager&, tabs::Tab& tab)
{
    sidebar_->update(tab);
    if (&tab == manager_->activeTab())
        refreshChrome();
    refreshPanel();
    stateChanged();
    if (session)
        session->tabsChanged();
}

// Runs when another tab becomes active, or with null when none is left. The views are brought up
// to date first; then the keyboard goes to the new tab, or the window asks itself to close.
void MainWindowController::tabManagerDidActivate(tabs::TabManager&, tabs::Tab* tab)
{
    if (suggestions_)
        suggestions_->hide();
    container_->update(manager_->tabs(), tab);
    sidebar_->selectActive();
    refreshChrome();
    refreshPanel();
    stateChanged();
    if (session)
        session->tabsChanged();
    if (!tab) {
        // Queued: the strip may empty inside the window's own close, which
        // would ignore a nested one.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    // The keyboard follows the kind of tab. A chat or a loaded page takes it, while an empty tab
    // or the start page puts the user in the address field, since typing an address is the likely
    // next step.
    if (tab->chat()) {
        focusActiveContent();
    } else if (tab->url.isEmpty() || tab->url == services_.startURL) {
        navigationBar().beginEditing(tab->url);
    } else {
        focusActiveContent();
    }
}

// Called after changes to panes, tabs and loading, since snapshot() is built from these and an
// earlier answer is then out of date.
void MainWindowController::stateChanged()
{
    if (services_.router)
        services_.router->windowStateChanged();
}

// Builds the whole bar state anew from the active tab, so nothing of the previous tab can linger.
// Without a tab the default state is shown and the window takes its plain title again.
void MainWindowController::refreshChrome()
{
    common::checkMainThread("MainWindowController::refreshChrome");
    NavigationState state;
    if (tabs::Tab* active = manager_->activeTab()) {
        state.url = active->url;
        state.title = active->title;
        // Left unset for a page. A chat is titled by its first prompt, and until there is one it
        // reads "New Chat".
        if (active->chat())
            state.chatTitle = active->chat()->firstPrompt().value_or(QStringLiteral("New Chat"));
        state.loading = active->isLoading;
        state.canGoBack = active->canGoBack;
        state.canGoForward = active->canGoForward;
        // Reloading and the certificate state need an engine view, so a chat, or a tab that has
        // none, counts as neither reloadable nor secure.
        state.canReload = active->browser() != nullptr;
        state.secure = active->browser() && active->browser()->certificateValid();
        state.tint = active->themeColor;
        setWindowTitle(active->displayTitle());
    } else {
        setWindowTitle(QStringLiteral("tavelin"));
    }
    navigationBar().show(state);
    reflectFind();
}

// Find state belongs to the tab, so switching tabs brings back that tab's query and visibility. A
// change to tab->find appears in the bar only once this has run.
void MainWindowController::reflectFind()
{
    const tabs::Tab* active = manager_->activeTab();
    const FindState find = active ? active->find : FindState{};
    container_->setFindBarVisible(find.isVisible);
    findBar().show(find);
}

// Brings the panel in line with the tabs in a fixed order: gather the chats, drop a side chat that
// has gone, choose what to show, then rebuild the cards for the chosen chat. It may be called at
// any time on the main thread, and repeated calls with nothing changed do not move the pane.
void MainWindowController::refreshPanel()
{
    common::checkMainThread("MainWindowController::refreshPanel");
    panel::AgentPanelModel& model = panelModel();
    std::vector<panel::AgentChat*> chats;
    for (const auto& tab : manager_->tabs())
        if (panel::AgentChat* chat = panelChat(tab->chat()))
            chats.push_back(chat);
    // The side chat must belong to a tab of this strip. Once that tab is closed or moved to
    // another window, the panel lets go of the chat here, before the choice below can pick it.
    if (sideChat_ && std::find(chats.begin(), chats.end(), sideChat_.data()) == chats.end())
        sideChat_ = nullptr;
    for (panel::AgentChat* chat : chats)
        chat->refreshAttachment();
    if (model.sideChat() != sideChat_)
        model.setSideChat(sideChat_);
    // The panel lists chats in the reverse of strip order: tabs A, B, C give C, B, A. The
    // comparison comes after the reversal because the model holds the reversed list, and an
    // unchanged list is not set again.
    std::reverse(chats.begin(), chats.end());
    if (model.chats() != chats)
        model.setChats(chats);

    const tabs::Tab* active = manager_->activeTab();
    PanelInputs inputs{
        .active = !active          ? ActiveTabKind::none
                  : active->chat() ? ActiveTabKind::chat
                                   : ActiveTabKind::page,
        .tabChat = nullptr,
        .sideChat = sideChat_,
        .sideChatOpen = sideChatOpen_,
        .shownChat = model.chat(),
        .shownTarget = panelShown_,
        .collapsed = isCollapsed(Pane::panel),
    };
    // A chat tab offers its own chat, while a page tab offers the one the tab model keeps for it,
    // which may be null.
    if (active)
        inputs.tabChat = active->chat() ? panelChat(active->chat()) : panelChat(manager_->chat(*active));
    const PanelChoice choice = choosePanel(inputs);
    // The pane moves only when the choice itself changes. If the user shuts the panel while the
    // same chat stays chosen, later title or loading reports do not force it open again.
    if (choice.changed) {
        model.setChat(choice.chat);
        panelShown_ = choice.target;
        if (choice.motion != PanelMotion::none)
            setCollapsed(Pane::panel, choice.motion == PanelMotion::collapse);
    }

    // With no chat on show the cards are emptied once and the running flag is cleared, so the next
    // chat is not compared with the run of the last one.
    panel::AgentChat* chat = model.chat();
    if (!chat) {
        if (!model.cards().empty())
            model.setCards({});
        panelChatRunning_ = false;
        return;
    }
    // The flag still holds the state from the previous refresh at this point, which lets the test
    // see a run start or end. It is updated only afterwards.
    if (routinesReloadDue(choice.changed, panelChatRunning_, chat->isRunning()))
        reloadRoutines();
    panelChatRunning_ = chat->isRunning();
    std::vector<panel::AgentTabCard> cards;
    for (tabs::Tab* tab : manager_->cardTabs(*chat)) {
        std::optional<QUrl> favicon;
        if (tab->faviconURL) {
            const QUrl parsed(*tab->faviconURL);
            // An icon address must be valid and absolute. A bare path such as /favicon.ico has no
            // host to load from, so that card goes without an icon.
            if (parsed.isValid() && !parsed.isRelative())
                favicon = parsed;
        }
        cards.push_back(panel::AgentTabCard{
            .id = tab->id(),
            .title = tab->displayTitle(),
            .url = tab->url,
            .faviconURL = std::move(favicon),
            .thumbnail = tab->thumbnail,
            .live = cardIsLive(chat->isRunning(), chat->currentTab(), tab->id(), tab->agentActive),
            .selected = tab == active,
        });
    }
    model.setCards(std::move(cards));
}

void MainWindowController::reloadRoutines()
{
    common::checkMainThread("MainWindowController::reloadRoutines");
    panel::AgentPanelModel& model = panelModel();
    // Without a loader there is nothing to wait for, so the panel is told at once that routines
    // are unavailable.
    if (!loadRoutines) {
        model.setRoutines(panel::routine_state::Unavailable{});
        return;
    }
    // The previous answer stays on show until this one comes; a load
    // superseded before it starts never runs, and only the latest load may
    // write its answer. The reading blocks, so it runs on the pool.
    const int load = ++routinesLoad_;
    QPointer<MainWindowController> self(this);
    // Waiting one turn of the event loop merges bursts. If three calls raise the counter to 3
    // before the loop runs, the timers holding 1 and 2 return without reading and only the third
    // goes on to the pool.
    QTimer::singleShot(0, this, [self, load] {
        if (!self || load != self->routinesLoad_ || !self->loadRoutines)
            return;
        QThreadPool* pool = self->routinesPool ? self->routinesPool : QThreadPool::globalInstance();
        // The loader is copied into the task, so the pool thread calls the copy and does not reach
        // into the window, which belongs to the main thread. self is merely carried along and
        // tested once back there.
        pool->start([self, load, read = self->loadRoutines] {
            std::optional<panel::RoutineDigest> digest = read();
            // Posted to the application object rather than the window, because the window may be
            // gone by the time the reading ends. The counter is checked again since a newer load
            // may have begun during the read.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, load, digest = std::move(digest)]() mutable {
                    if (!self || load != self->routinesLoad_)
                        return;
                    if (digest)
                        self->panelModel().setRoutines(panel::routine_state::Loaded{std::move(*digest)});
                    else
                        self->panelModel().setRoutines(panel::routine_state::Unavailable{});
                },
                Qt::QueuedConnection);
        });
    });
}

// Moves a tab to a new window placed around the drop point. The target window is opened and the
// tab found in the strip before anything is taken out, so a failure in either leaves the tab where
// it was.
void MainWindowController::tearOff(tabs::Tab& tab, QPoint point)
{
    common::checkMainThread("MainWindowController::tearOff");
    if (!canTearOff(*manager_, tab) || !openWindow)
        return;
    MainWindowController* target = openWindow();
    const auto& strip = manager_->tabs();
    const auto found = std::find_if(strip.begin(), strip.end(), [&](const auto& held) { return held.get() == &tab; });
    if (!target || found == strip.end())
        return;
    // This copy keeps the tab alive between leaving this strip and being adopted by the other
    // window.
    const std::shared_ptr<tabs::Tab> moving = *found;
    manager_->removeFromStrip(tab, static_cast<int>(found - strip.begin()));
    target->tabManager().adopt(moving);
    // No screen contains a point that lies off the desktop or in a gap between monitors; this
    // window's own screen then serves.
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = this->screen();
    const QRect frame = tearOffFrame(point, frameGeometry().size(), screen->availableGeometry());
    // The new window's frame is not known before it shows; the desktop gives
    // it the decorations this one has, so its content leaves room for them.
    const QSize decorations = frameGeometry().size() - size();
    // Turns a frame size into a content size. If this window's frame is 1200 by 840 around a
    // content of 1200 by 800, the decorations take 0 by 40, and a frame of 1000 by 700 leaves 1000
    // by 660 for the content.
    target->resize(frame.size() - decorations);
    target->move(frame.topLeft());
    // Its own decorations may differ (this one maximised, or not framed yet).
    target->keepInside_ = screen->availableGeometry();
    // Shown last, so the first move and resize events already find the limit that
    // keepFrameInside() checks against.
    target->show();
}

void MainWindowController::focusActiveContent()
{
    common::checkMainThread("MainWindowController::focusActiveContent");
    tabs::Tab* active = manager_->activeTab();
    if (!active)
        return;
    // A window that is not active gets no focus events, so the field would
    // stay in editing with another tab's address.
    navigationBar().endEditing();
    // A page takes the keyboard through its engine view and ends the matter. Other content is
    // focused as a plain widget first, and a chat then passes the keyboard on to its composer, so
    // this order decides where typing lands.
    if (tabs::PageView* page = active->browser()) {
        page->focusPage();
        return;
    }
    if (QWidget* view = active->contentView())
        view->setFocus(Qt::OtherFocusReason);
    if (panel::AgentChat* chat = panelChat(active->chat()))
        chat->focusComposer(panel::ChatPlacement::tab);
}

// Side chat.

void MainWindowController::showSideChat()
{
    // A side chat stands beside a page, in a primary window. In a secondary window, without a tab
    // or with a chat tab active, the call only refreshes the panel and opens the pane.
    common::checkMainThread("MainWindowController::showSideChat");
    const tabs::Tab* active = manager_->activeTab();
    if (!primary_ || !active || active->chat()) {
        // The caller may just have changed the side chat.
        refreshPanel();
        setCollapsed(Pane::panel, false);
        return;
    }
    if (!sideChat_)
        sideChat_ = panelChat(manager_->openAgentTab(false).chat());
    // Set before the refresh, because choosePanel() takes the flag as one of its inputs.
    sideChatOpen_ = true;
    refreshPanel();
    // Needed even after the refresh: if this chat was already the chosen one, refreshPanel() sees
    // no change and leaves a shut pane shut.
    setCollapsed(Pane::panel, false);
    inspector_->setFocus(Qt::OtherFocusReason);
    if (sideChat_)
        sideChat_->focusComposer(panel::ChatPlacement::panel);
}

// A side chat with no prompt yet is as good as a new one and is used again, so repeated requests
// do not pile up empty chats.
void MainWindowController::newSideChat()
{
    common::checkMainThread("MainWindowController::newSideChat");
    if (!sideChat_ || sideChat_->firstPrompt())
        sideChat_ = panelChat(manager_->openAgentTab(false).chat());
    showSideChat();
}

// Commands.

tabs::Tab* MainWindowController::activePageTab() const
{
    // Null both without a tab and for a tab without an engine view. Page commands go through here,
    // so they quietly do nothing on a chat, and their callers may use browser() on the result
    // without another test.
    tabs::Tab* active = manager_->activeTab();
    return active && active->browser() ? active : nullptr;
}

// The start page is opened with FirstVisit::skip, unlike an address the user chose, which load()
// opens with FirstVisit::record. The address field takes the keyboard right after.
void MainWindowController::newTab()
{
    manager_->open(services_.startURL, true, nullptr, std::nullopt, tabs::FirstVisit::skip, false);
    focusOmnibox();
}

// A secondary window hands the request to openChat and does nothing if that is unset. A primary
// window opens its sidebar first, so the new chat's tab can be seen there.
void MainWindowController::newAgentTab()
{
    if (!primary_) {
        if (openChat)
            openChat();
        return;
    }
    setCollapsed(Pane::sidebar, false);
    manager_->openAgentTab(true);
}

void MainWindowController::closeTab()
{
    if (tabs::Tab* active = manager_->activeTab())
        manager_->close(*active);
    else
        close();
}

void MainWindowController::focusOmnibox()
{
    const tabs::Tab* active = manager_->activeTab();
    navigationBar().beginEditing(active ? active->url : QString());
}

void MainWindowController::toggleSidebar()
{
    setCollapsed(Pane::sidebar, !isCollapsed(Pane::sidebar));
}

void MainWindowController::toggleAgentPane()
{
    // Read once, before anything moves. With a chat in the panel this is a plain toggle. Without
    // one, opening goes through showSideChat(), which may create a chat, and closing also clears
    // the open flag so that the next refresh does not take the side chat as wanted.
    const bool expand = isCollapsed(Pane::panel);
    if (panelModel().chat()) {
        setCollapsed(Pane::panel, !expand);
        return;
    }
    if (expand) {
        showSideChat();
        return;
    }
    sideChatOpen_ = false;
    setCollapsed(Pane::panel, true);
}

void MainWindowController::askAboutPage()
{
    const tabs::Tab* active = manager_->activeTab();
    if (!primary_ || !active || active->chat())
        return;
    showSideChat();
    // Tested again because showSideChat() can leave no side chat when the new tab's chat is not of
    // the panel's kind. The attachment is refreshed at once, without waiting for the next report
    // from the tab model.
    if (sideChat_) {
        sideChat_->setAttachment(panel::attachment::Following{});
        sideChat_->refreshAttachment();
    }
}

void MainWindowController::reloadPage()
{
    if (tabs::Tab* tab = activePageTab())
        tab->reloadForUser();
}

void MainWindowController::reloadOrStop()
{
    tabs::Tab* tab = activePageTab();
    if (!tab)
        return;
    if (tab->isLoading)
        tab->browser()->stopLoading();
    else
        tab->reloadForUser();
}

void MainWindowController::stopLoading()
{
    if (tabs::Tab* tab = activePageTab())
        tab->browser()->stopLoading();
}

void MainWindowController::goBack()
{
    if (tabs::Tab* tab = activePageTab())
        tab->browser()->goBack();
}

void MainWindowController::goForward()
{
    if (tabs::Tab* tab = activePageTab())
        tab->browser()->goForward();
}

// The position stays empty when there is no active tab in the strip, and cycledTabIndex() decides
// what that means. An empty result leaves the present tab active.
void MainWindowController::cycleTab(int delta)
{
    const auto& strip = manager_->tabs();
    std::optional<int> position;
    const auto found =
        std::find_if(strip.begin(), strip.end(), [&](const auto& tab) { return tab.get() == manager_->activeTab(); });
    if (found != strip.end())
        position = static_cast<int>(found - strip.begin());
    if (const std::optional<int> index = cycledTabIndex(static_cast<int>(strip.size()), position, delta))
        manager_->activate(*index);
}

void MainWindowController::selectTabByNumber(int tag)
{
    if (const std::optional<int> index = tabIndexForNumber(tag, static_cast<int>(manager_->tabs().size())))
        manager_->activate(*index);
}

void MainWindowController::showFindBar()
{
    tabs::Tab* tab = activePageTab();
    if (!tab)
        return;
    // The flag in the tab is set first and reflectFind() then makes the bar visible; focusing
    // comes last, as a hidden field cannot take the keyboard.
    tab->find.isVisible = true;
    reflectFind();
    findBar().field().setFocus(Qt::ShortcutFocusReason);
    findBar().field().selectAll();
}

void MainWindowController::findQueryChanged(const QString& query)
{
    tabs::Tab* tab = activePageTab();
    if (!tab)
        return;
    changeFindQuery(*tab, query);
    reflectFind();
}

void MainWindowController::stepFind(bool forward)
{
    tabs::Tab* tab = activePageTab();
    if (!tab)
        return;
    // The qualified name picks the free function, as the plain one would find this method again.
    // When it reports that it could not step, the bar is opened so the user can type a query.
    if (!shell::stepFind(*tab, forward)) {
        showFindBar();
        return;
    }
    reflectFind();
}

// Works on the active tab of either kind, not just on pages. The keyboard is handed back to the
// content because the field that held it is now hidden.
void MainWindowController::closeFindBar()
{
    tabs::Tab* tab = manager_->activeTab();
    if (!tab)
        return;
    closeFind(*tab);
    reflectFind();
    focusActiveContent();
}

// Loads in the active page tab if there is one; over a chat, or with no tab, the address gets a
// tab of its own. The field shows the address as withoutUserInfo() returns it, while the tab is
// given it in full.
void MainWindowController::load(const QString& url)
{
    navigationBar().field().setText(tabs::withoutUserInfo(url));
    if (tabs::Tab* tab = activePageTab()) {
        tab->userURL = url;
        tab->browser()->loadURL(url);
        tab->browser()->focusPage();
        return;
    }
    manager_->open(url, true, nullptr, std::nullopt, tabs::FirstVisit::record, true);
}

// The list is created at the first edit, so other code must test suggestions_ for null and must
// not call this merely to hide it.
OmniboxSuggestions& MainWindowController::suggestions()
{
    if (!suggestions_) {
        suggestions_ = std::make_unique<OmniboxSuggestions>(
            navigationBar().field(), OmniboxSuggestions::Options{.profile = services_.profile,
                                                                 .pool = services_.suggestionPool,
                                                                 .remote = services_.remoteSuggestions,
                                                                 .remoteDelay = services_.remoteSuggestionDelay});
        QPointer<MainWindowController> self(this);
        suggestions_->onChoose = [self](const QString& url) {
            if (self)
                self->load(url);
        };
    }
    return *suggestions_;
}

// Reached when Return was not used up by a selected suggestion in fieldKeyPressed(). If the text
// yields no address, nothing is loaded and the field keeps it.
void MainWindowController::omniboxSubmitted()
{
    if (suggestions_)
        suggestions_->hide();
    if (const std::optional<QString> address =
            Omnibox::addressToLoad(navigationBar().field().text(), services_.searchPrefix, services_.profile.get()))
        load(*address);
}

WindowSnapshot MainWindowController::snapshot() const
{
    WindowSnapshot snapshot{
        .primary = primary_,
        .tabCount = static_cast<int>(manager_->tabs().size()),
        .activeTab = std::nullopt,
        .agentPanelCollapsed = isCollapsed(Pane::panel),
    };
    if (const tabs::Tab* active = manager_->activeTab()) {
        snapshot.activeTab = ActiveTabSnapshot{
            .page = active->chat() == nullptr,
            .hasEngineView = active->browser() != nullptr,
            .urlEmpty = active->url.isEmpty(),
            .canGoBack = active->canGoBack,
            .canGoForward = active->canGoForward,
            .loading = active->isLoading,
        };
    }
    return snapshot;
}

// Single entry point for commands given as menu actions. tag matters to selectTabByNumber alone;
// other callers can pass 0, as the sidebar does.
void MainWindowController::perform(MenuAction action, int tag)
{
    common::checkMainThread("MainWindowController::perform");
    switch (action) {
    case MenuAction::newTab:
        return newTab();
    case MenuAction::newAgentTab:
        return newAgentTab();
    case MenuAction::openLocation:
        return focusOmnibox();
    case MenuAction::closeTab:
        return closeTab();
    case MenuAction::showFindBar:
        return showFindBar();
    case MenuAction::findNext:
        return stepFind(true);
    case MenuAction::findPrevious:
        return stepFind(false);
    case MenuAction::toggleSidebar:
        return toggleSidebar();
    case MenuAction::toggleAgentPane:
        return toggleAgentPane();
    case MenuAction::askAboutPage:
        return askAboutPage();
    case MenuAction::reloadPage:
        return reloadPage();
    case MenuAction::stopLoading:
        return stopLoading();
    case MenuAction::goBack:
        return goBack();
    case MenuAction::goForward:
        return goForward();
    case MenuAction::selectPreviousTab:
        return cycleTab(-1);
    case MenuAction::selectNextTab:
        return cycleTab(1);
    case MenuAction::selectTabByNumber:
        return selectTabByNumber(tag);
    case MenuAction::toggleDownloads:
        return toggleDownloads();
    // Editing actions such as undo and copy end up here without effect; editPage() is where they
    // are mapped.
    default:
        return;
    }
}

bool MainWindowController::pageHasFocus() const
{
    const tabs::Tab* tab = activePageTab();
    QWidget* focus = QApplication::focusWidget();
    // An engine view may give the keyboard to a child widget, so descendants count as well. The
    // equality test is needed because isAncestorOf() is false for the widget itself.
    return tab && focus && tab->contentView() &&
           (focus == tab->contentView() || tab->contentView()->isAncestorOf(focus));
}

void MainWindowController::editPage(MenuAction action)
{
    tabs::Tab* tab = activePageTab();
    if (!tab)
        return;
    // Translates the menu action into the engine's edit command. An action that is not an edit
    // gives an empty result, and the page is left untouched.
    const std::optional<engine::VXEditCommand> command = [&]() -> std::optional<engine::VXEditCommand> {
        switch (action) {
        case MenuAction::undo:
            return engine::VXEditCommand::undo;
        case MenuAction::redo:
            return engine::VXEditCommand::redo;
        case MenuAction::cut:
            return engine::VXEditCommand::cut;
        case MenuAction::copy:
            return engine::VXEditCommand::copy;
        case MenuAction::paste:
            return engine::VXEditCommand::paste;
        case MenuAction::pasteAsPlainText:
            return engine::VXEditCommand::pasteAndMatchStyle;
        case MenuAction::deleteSelection:
            return engine::VXEditCommand::deleteSelection;
        case MenuAction::selectAll:
            return engine::VXEditCommand::selectAll;
        default:
            return std::nullopt;
        }
    }();
    if (command)
        tab->browser()->edit(*command);
}

// The window.

void MainWindowController::closeEvent(QCloseEvent* event)
{
    // A secondary window with tabs closes them instead; once the last has
    // gone the window asks to close again.
    if (!primary_ && !manager_->tabs().empty()) {
        event->ignore();
        // A copy, because closing a tab changes the strip being walked through. It also keeps the
        // tabs alive until the loop is over.
        const std::vector<std::shared_ptr<tabs::Tab>> strip = manager_->tabs();
        for (const auto& tab : strip)
            manager_->close(*tab);
        return;
    }
    event->accept();
    QMainWindow::closeEvent(event);
    // A close event can arrive more than once, but the closing work and the didClose callback must
    // run a single time.
    if (closed_)
        return;
    closed_ = true;
    if (primary_)
        saveFrame();
    // Nobody sees this window again: agents may no longer act in it.
    manager_->windowDidClose();
    // Comes last, so whoever is told finds the frame stored and the tab model already informed,
    // and nothing here touches the window afterwards.
    if (didClose)
        didClose(*this);
}

void MainWindowController::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Qt sends ActivationChange both on gaining and on losing activation; the isActiveWindow()
    // test keeps the gaining case. Coming back to the window also refreshes the routines if a chat
    // is on show.
    if (event->type() != QEvent::ActivationChange || !isActiveWindow())
        return;
    if (didBecomeKey)
        didBecomeKey(*this);
    if (panelModel().chat())
        reloadRoutines();
}

bool MainWindowController::event(QEvent* event)
{
    // A window-modal dialog blocks its window's menu keys: a sheet carries
    // the application's commands, so Quit works from it.
    if (event->type() == QEvent::WindowBlocked && services_.menu)
        tabs::carryToSheets(*this, services_.menu->applicationActions());
    // Activated with nothing focused, Qt would focus the first Tab stop, the
    // bar's first button: the keys go to the tab's content instead.
    if (event->type() == QEvent::WindowActivate && !focusWidget())
        focusActiveContent();
    // The base class runs last, so the content already has the focus when Qt handles the
    // activation and looks for a widget to give it to.
    return QMainWindow::event(event);
}

bool MainWindowController::focusNextPrevChild(bool next)
{
    return common::focusNextPrevInSight(*this, next,
                                        [this](bool forward) { return QMainWindow::focusNextPrevChild(forward); });
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event)
{
    QLineEdit& field = navigationBar().field();
    if (watched == &field) {
        // Returning true swallows the key, so the field never sees it. Other events are only
        // observed and still reach the field.
        if (event->type() == QEvent::KeyPress && fieldKeyPressed(*static_cast<QKeyEvent*>(event)))
            return true;
        if (event->type() == QEvent::FocusOut) {
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            // The field's own menu keeps the list; another window taking
            // the keys leaves it floating over that window otherwise.
            if (suggestions_ && reason != Qt::PopupFocusReason)
                suggestions_->hide();
            // A menu or another window taking the keys ends no editing.
            if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
                navigationBar().endEditing();
        }
        if (event->type() == QEvent::Resize && suggestions_ && suggestions_->isShown())
            suggestions_->reposition();
    }
    return QMainWindow::eventFilter(watched, event);
}

// Returns true when the key has been used up. The arrows move through the list, Return loads a
// selected suggestion, and Escape works in two stages: the first press hides an open list, the
// next restores the tab's address and leaves the field.
bool MainWindowController::fieldKeyPressed(const QKeyEvent& key)
{
    const bool shown = suggestions_ && suggestions_->isShown();
    switch (key.key()) {
    case Qt::Key_Down:
    case Qt::Key_Up:
        return suggestions_ && suggestions_->moveSelection(key.key() == Qt::Key_Down ? 1 : -1);
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (const std::optional<QString> url = suggestions_ ? suggestions_->selectedURL() : std::nullopt) {
            suggestions_->hide();
            load(*url);
            return true;
        }
        // The field's returnPressed submits the text.
        return false;
    case Qt::Key_Escape:
        if (shown) {
            suggestions_->hide();
            return true;
        }
        {
            const tabs::Tab* active = manager_->activeTab();
            navigationBar().field().setText(active ? active->url : QString());
        }
        focusActiveContent();
        return true;
    default:
        return false;
    }
}

void MainWindowController::keepFrameInside()
{
    // Without a desktop frame (none drawn yet, or no window manager) there is
    // nothing to measure.
    const QRect frame = frameGeometry();
    if (!keepInside_ || frame == geometry())
        return;
    // The limit is cleared as it is read, since the resize and move below raise events that call
    // this method again; those calls then stop at the first test. The check therefore happens once
    // per torn-off window.
    const QRect fitted = tearOffFrame(frame.topLeft(), frame.size(), *std::exchange(keepInside_, std::nullopt));
    if (fitted == frame)
        return;
    // Takes the excess off the content and leaves the decorations alone. A frame of 1200 by 840
    // fitted to 1200 by 800 makes the content 40 lower.
    resize(size() - (frame.size() - fitted.size()));
    move(fitted.topLeft());
}

void MainWindowController::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    keepFrameInside();
    saveFrame();
    // The suggestion list floats on its own, so it has to be moved along with the window; the same
    // goes for a resize.
    if (suggestions_ && suggestions_->isShown())
        suggestions_->reposition();
}

void MainWindowController::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    keepFrameInside();
    saveFrame();
    if (suggestions_ && suggestions_->isShown())
        suggestions_->reposition();
}

// The visibility test keeps sizes set before the window appears, such as the constructor's
// defaults, from overwriting the stored frame. Secondary windows never write it, so they cannot
// replace the primary window's frame.
void MainWindowController::saveFrame()
{
    if (primary_ && services_.settings && isVisible())
        services_.settings->setValue(QString::fromLatin1(frameKey), saveGeometry());
}

}  // namespace tavelin::shell
