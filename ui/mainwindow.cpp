/*
 * Builds the console's main window: a header, a tab row and a stacked widget holding the Fleet
 * page at index 0 and the Analytics page at index 1, each a KPI grid over section cards. The
 * constructor stores the widgets the page renderers fill, connects every header, tab and page
 * button, then waits for the user's details and the first Fleet replies before returning. Handlers
 * may run inside another handler's service wait, so each one checks stillOpen after waiting.
 * Closing or deleting the window releases its dialogs, and setTab loads the Analytics page on its
 * first visit only.
 */
#include "ui/mainwindow.h"

#include "api/api.h"
#include "ui/addsitedialog.h"
#include "ui/loginwindow.h"
#include "ui/rowlist.h"
#include "ui/waitguard.h"
#include "ui/widgets.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Shared by every section heading on both pages.
const auto headingStyle = QStringLiteral("font-size:16px;font-weight:600;");

QLabel *makeHeading(const QString &text)
{
    return makeStyledLabel(text, headingStyle);
}

// A card for one of the pages' sections, with a vertical layout of their margins.
QVBoxLayout *makePageSection(QFrame *&card)
{
    // The card is handed back through `card` for the caller to place, and the returned layout is
    // already installed on it.
    card = makeCard();
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    return layout;
}

// One page of the stack: a KPI grid over a row of section cards, handed back through `kpis` and
// `cards`.
QWidget *makeDashboardPage(const QString &objectName, QGridLayout *&kpis, QHBoxLayout *&cards)
{
    // The page and its layouts have no parent until the caller adds the page to the stack, which
    // then owns them.
    auto *page = new QWidget;
    page->setObjectName(objectName);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 8, 16, 16);
    kpis = new QGridLayout;
    kpis->setSpacing(10);
    layout->addLayout(kpis);
    cards = new QHBoxLayout;
    cards->setSpacing(16);
    // Stretch 1 gives the section cards all the height the KPI grid leaves over.
    layout->addLayout(cards, 1);
    return page;
}

// Style sheets are matched against a widget's object name when it is polished, so after setTab
// renames a tab button this re-polish is what makes its look follow the new name.
void restyle(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace

QScrollArea *makeScrollList(QVBoxLayout *&column)
{
    auto *scroll = new QScrollArea;
    // Resizable content follows the viewport's width; with the horizontal bar off, rows fit the
    // card's width instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *content = new QWidget;
    column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 6, 0); // room for the scroll bar
    column->setSpacing(8);
    // Keeps a short list packed at the top rather than spread over the viewport.
    column->setAlignment(Qt::AlignTop);

    scroll->setWidget(content);
    return scroll;
}

MainWindow::MainWindow()
{
    setWindowTitle(QStringLiteral("Korvex Tessary"));
    // Only the initial size; the window stays resizable, unlike the fixed-size sign-in window.
    resize(1180, 760);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: wordmark, organisation, Export, Refresh, Sign out.
    auto *header = new QFrame;
    header->setStyleSheet(
        QStringLiteral("background:%1;border-bottom:1px solid %2;").arg(Palette::field, Palette::border));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(18, 12, 18, 12);
    QLabel *logo = makeStyledLabel(wordmark(), QStringLiteral("font-size:15px;"));
    logo->setTextFormat(Qt::RichText);
    // Empty until the end of the constructor, which fills it with the signed-in user's
    // organisation.
    userLabel = makePlainLabel(QString(), textStyle(Palette::secondary, 13), QStringLiteral("userLabel"));
    QPushButton *exportButton =
        makeButton(QStringLiteral("Export"), QStringLiteral("ghost"), Qt::PointingHandCursor);
    QPushButton *refreshButton =
        makeButton(QStringLiteral("Refresh"), QStringLiteral("ghost"), Qt::PointingHandCursor);
    QPushButton *signOutButton =
        makeButton(QStringLiteral("Sign out"), QStringLiteral("ghost"), Qt::PointingHandCursor);
    headerRow->addWidget(logo);
    headerRow->addStretch();
    headerRow->addWidget(userLabel);
    headerRow->addSpacing(12);
    headerRow->addWidget(exportButton);
    headerRow->addSpacing(6);
    headerRow->addWidget(refreshButton);
    headerRow->addSpacing(6);
    headerRow->addWidget(signOutButton);
    root->addWidget(header);

    // Tabs.
    auto *tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(16, 12, 16, 4);
    // The object names select each button's style: Fleet starts active because the Fleet page is
    // added to the stack first and is shown first.
    fleetTab = makeButton(QStringLiteral("Fleet"), QStringLiteral("tabActive"), Qt::PointingHandCursor);
    analyticsTab = makeButton(QStringLiteral("Analytics"), QStringLiteral("tab"), Qt::PointingHandCursor);
    tabRow->addWidget(fleetTab);
    tabRow->addSpacing(6);
    tabRow->addWidget(analyticsTab);
    tabRow->addStretch();
    root->addLayout(tabRow);

    // setTab's indexes rely on the order of addWidget below: Fleet is 0, Analytics is 1.
    pages = new QStackedWidget;
    pages->setObjectName(QStringLiteral("pages"));
    root->addWidget(pages, 1);

    // Fleet page: KPI grid over the Sites and Alerts cards.
    QHBoxLayout *fleetCards = nullptr;
    // Fills fleetKpis and fleetCards through their references, so both are set from here on.
    QWidget *fleetPage = makeDashboardPage(QStringLiteral("fleetPage"), fleetKpis, fleetCards);
    fleetKpis->setObjectName(QStringLiteral("fleetKpis"));

    QFrame *sitesCard = nullptr;
    QVBoxLayout *sitesCardLayout = makePageSection(sitesCard);
    auto *sitesHeading = new QHBoxLayout;
    sitesHeading->addWidget(makeHeading(QStringLiteral("Sites")));
    sitesHeading->addStretch();
    QPushButton *addSiteButton =
        makeButton(QStringLiteral("+ Add site"), QStringLiteral("ghost"), Qt::PointingHandCursor);
    sitesHeading->addWidget(addSiteButton);
    sitesCardLayout->addLayout(sitesHeading);
    sitesCardLayout->addWidget(makeScrollList(sitesList));
    sitesList->setObjectName(QStringLiteral("sitesList"));
    // Stretch factors 3 and 2 split the row's width between Sites and Alerts, three fifths to two
    // fifths.
    fleetCards->addWidget(sitesCard, 3);

    QFrame *alertsCard = nullptr;
    QVBoxLayout *alertsCardLayout = makePageSection(alertsCard);
    alertsCardLayout->addWidget(makeHeading(QStringLiteral("Alerts")));
    alertsCardLayout->addWidget(makeScrollList(alertsList));
    alertsList->setObjectName(QStringLiteral("alertsList"));
    fleetCards->addWidget(alertsCard, 2);
    pages->addWidget(fleetPage);

    // Analytics page: KPI grid over the insights card and the per-site card.
    QHBoxLayout *analyticsCards = nullptr;
    QWidget *analyticsPage =
        makeDashboardPage(QStringLiteral("analyticsPage"), analyticsKpis, analyticsCards);

    QFrame *insightsCard = nullptr;
    QVBoxLayout *insightsLayout = makePageSection(insightsCard);
    auto *insightsHeading = new QHBoxLayout;
    insightsHeading->addWidget(makeHeading(QStringLiteral("AI insights")));
    insightsHeading->addSpacing(8);
    insightsSource = makeStyledLabel(QString(), textStyle(Palette::green, 11));
    insightsHeading->addWidget(insightsSource);
    insightsHeading->addStretch();
    insightsLayout->addLayout(insightsHeading);
    // Shown until renderAnalytics replaces it with the fleet's summary.
    insightsSummary = makePlainLabel(QStringLiteral("Analysing your fleet…"),
                                     textStyle(Palette::secondary, 13), QStringLiteral("insightsSummary"));
    insightsSummary->setWordWrap(true);
    insightsLayout->addWidget(insightsSummary);
    auto *suggestions = new QWidget;
    insightsList = new QVBoxLayout(suggestions);
    insightsList->setContentsMargins(0, 8, 0, 8);
    insightsList->setSpacing(6);
    insightsLayout->addWidget(suggestions);
    insightsLayout->addStretch();
    auto *questionRow = new QHBoxLayout;
    questionEdit = new QLineEdit;
    questionEdit->setPlaceholderText(QStringLiteral("Ask about your fleet…"));
    QPushButton *askButton =
        makeButton(QStringLiteral("Ask"), QStringLiteral("primary"), Qt::PointingHandCursor);
    questionRow->addWidget(questionEdit);
    questionRow->addSpacing(8);
    questionRow->addWidget(askButton);
    insightsLayout->addLayout(questionRow);
    answerLabel = makePlainLabel(QString(), QStringLiteral("font-size:13px;margin-top:8px;"),
                                 QStringLiteral("answerLabel"));
    answerLabel->setWordWrap(true);
    insightsLayout->addWidget(answerLabel);
    analyticsCards->addWidget(insightsCard, 3);

    QFrame *perSiteCard = nullptr;
    QVBoxLayout *perSiteLayout = makePageSection(perSiteCard);
    perSiteLayout->addWidget(makeHeading(QStringLiteral("Per-site performance")));
    perSiteLayout->addWidget(makeScrollList(perSiteList));
    analyticsCards->addWidget(perSiteCard, 2);
    analyticsKpis->setObjectName(QStringLiteral("analyticsKpis"));
    perSiteList->setObjectName(QStringLiteral("perSiteList"));
    insightsList->setObjectName(QStringLiteral("insightsList"));
    insightsSource->setObjectName(QStringLiteral("insightsSource"));
    questionEdit->setObjectName(QStringLiteral("questionEdit"));
    pages->addWidget(analyticsPage);

    // Every handler may run inside another handler's service wait, and this window may be closed
    // or gone by the time a wait returns: each one checks stillOpen after its waits.
    connect(exportButton, &QAbstractButton::clicked, this, [this] { exportToFile(); });
    // `created` is read inside the block so the dialog is already destroyed when the page is
    // redrawn; the redraw happens only when a site was created and this window is still open.
    connect(addSiteButton, &QAbstractButton::clicked, this, [this] {
        QPointer<MainWindow> self(this);
        bool created = false;
        {
            AddSiteDialog dialog(this);
            dialog.exec();
            created = dialog.created;
        }
        if (stillOpen(self) && created)
            renderFleet();
    });
    connect(fleetTab, &QAbstractButton::clicked, this, [this] { setTab(0); });
    connect(analyticsTab, &QAbstractButton::clicked, this, [this] { setTab(1); });
    // Analytics is reloaded only if it was loaded before; an unvisited page is left for setTab's
    // first visit to load.
    connect(refreshButton, &QAbstractButton::clicked, this, [this] {
        QPointer<MainWindow> self(this);
        renderFleet();
        if (stillOpen(self) && analyticsLoaded)
            renderAnalytics();
    });
    // The new sign-in window is shown before this one closes, so at no point is no window visible.
    connect(signOutButton, &QAbstractButton::clicked, this, [this] {
        QPointer<MainWindow> self(this);
        Api::logout();
        // A sign-out started during this wait may already have handed over.
        if (!stillOpen(self))
            return;
        auto *login = new LoginWindow;
        login->setAttribute(Qt::WA_DeleteOnClose);
        login->show();
        close(); // only now: the new window keeps the application alive
    });
    connect(askButton, &QAbstractButton::clicked, this, [this] { askQuestion(); });

    // Waits for the user's details; the header shows the "org" field of their "user" object.
    const QJsonObject me = Api::me();
    userLabel->setText(jsonText(jsonObject(me, "user"), "org"));
    // Waits for the Fleet page's first replies, so the window comes up already filled.
    renderFleet();
}

MainWindow::~MainWindow()
{
    releaseDialogs(this); // deleted without being closed first
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // A refused close leaves the window open and its dialogs in place.
    if (!event->isAccepted())
        return;
    // Set before releasing the dialogs, so any handler returning from a wait from here on finds
    // the window closed and stops.
    closed = true;
    releaseDialogs(this);
}

void MainWindow::setTab(int index)
{
    pages->setCurrentIndex(index);
    // Only the object names change here; for example, with index 1 Fleet becomes "tab" and
    // Analytics "tabActive", and restyle then applies the matching styles.
    fleetTab->setObjectName(index == 0 ? QStringLiteral("tabActive") : QStringLiteral("tab"));
    analyticsTab->setObjectName(index == 1 ? QStringLiteral("tabActive") : QStringLiteral("tab"));
    restyle(fleetTab);
    restyle(analyticsTab);
    if (index == 1 && !analyticsLoaded) {
        // Set before the load starts: a second setTab(1) taken during renderAnalytics's wait then
        // finds the page loaded and does not start a second load.
        analyticsLoaded = true;
        renderAnalytics();
    }
}
