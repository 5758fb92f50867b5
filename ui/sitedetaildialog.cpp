/*
 * Builds the close-up dialog for one site: a heading, a details line, a row of stat tiles, 24h and
 * 7-day buttons, a power chart, a state-of-charge chart and a token card. The constructor builds
 * the widgets once and ends by calling populate. Each range button sets hours and calls populate
 * again. populate reads the site and then its series from Api, checking a QPointer after each
 * read. It then rewrites the labels, rebuilds the tiles in statsRow and hands the series to both
 * charts.
 */
#include "ui/sitedetaildialog.h"

#include "api/api.h"
#include "chart/chartwidget.h"
#include "ui/widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

ChartWidget *makeChart(const QString &objectName)
{
    auto *chart = new ChartWidget;
    chart->setObjectName(objectName);
    return chart;
}

// A card with the chart cards' margins, holding `caption` over `content`.
QFrame *makeCaptionedCard(QWidget *caption, QWidget *content)
{
    QFrame *card = makeCard();
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(caption);
    layout->addWidget(content);
    return card;
}

} // namespace

SiteDetailDialog::SiteDetailDialog(int siteId, const QString &siteName, QWidget *parent)
    : QDialog(parent)
    , siteId(siteId)
    , siteName(siteName)
{
    setWindowTitle(siteName);
    resize(820, 620);
    // The opener's window style sheet is copied only when there is a parent; a dialog without one
    // keeps the application's style.
    if (parent) {
        setStyleSheet(parent->window()->styleSheet());
        // The opener keeps this dialog on its stack, and its window can be signed out or closed
        // while a refresh waits: its destruction must not delete us as one of its children.
        connect(parent, &QObject::destroyed, this, [this] { setParent(nullptr, windowFlags()); });
    }

    // The heading is rich text, so the name is escaped: a name holding "<b>" shows those
    // characters instead of turning bold.
    auto *heading = new QLabel(QStringLiteral("<b style='font-size:20px'>") + siteName.toHtmlEscaped() +
                               QStringLiteral("</b>"));
    heading->setObjectName(QStringLiteral("heading"));
    heading->setTextFormat(Qt::RichText);

    // Left empty here; every populate sets its text from the site reply.
    metaLabel = makePlainLabel(QString(), textStyle(Palette::secondary, 12), QStringLiteral("metaLabel"));

    statsRow = new QHBoxLayout;
    statsRow->setObjectName(QStringLiteral("statsRow"));

    QPushButton *dayButton = makeButton(QStringLiteral("24h"), QStringLiteral("ghost"));
    QPushButton *weekButton = makeButton(QStringLiteral("7 days"), QStringLiteral("ghost"));
    auto *rangeRow = new QHBoxLayout;
    rangeRow->addWidget(dayButton);
    rangeRow->addWidget(weekButton);
    rangeRow->addStretch();

    powerChart = makeChart(QStringLiteral("powerChart"));
    QFrame *powerCard =
        makeCaptionedCard(new QLabel(styledSpan(QStringLiteral("Generation vs load — green gen, amber load"),
                                                Palette::secondary, 12)),
                          powerChart);

    socTitle = makeStyledLabel(QStringLiteral("State of charge"), textStyle(Palette::secondary, 12));
    socTitle->setObjectName(QStringLiteral("socTitle"));
    socChart = makeChart(QStringLiteral("socChart"));
    QFrame *socCard = makeCaptionedCard(socTitle, socChart);

    // Word wrap lets a long token break across lines in its card.
    tokenLabel = makePlainLabel(QString(), monospaceStyle(Palette::lime, 12), QStringLiteral("tokenLabel"));
    tokenLabel->setWordWrap(true);
    QFrame *tokenCard = makeCaptionedCard(
        new QLabel(styledSpan(QStringLiteral("DEVICE / INGEST TOKEN"), Palette::faint, 11)), tokenLabel);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(heading);
    layout->addWidget(metaLabel);
    layout->addLayout(statsRow);
    layout->addLayout(rangeRow);
    // Both chart cards get stretch 1, so they split any extra height equally while the other rows
    // keep their hinted height.
    layout->addWidget(powerCard, 1);
    layout->addWidget(socCard, 1);
    layout->addWidget(tokenCard);

    connect(dayButton, &QAbstractButton::clicked, this, [this] {
        // populate rereads the site as well as the series, so the figures are refreshed along with
        // the chart range.
        hours = 24;
        populate();
    });
    connect(weekButton, &QAbstractButton::clicked, this, [this] {
        // 168 is 7 × 24 hours for the 7-day range.
        hours = 168;
        populate();
    });
    // The first fill uses the default of 24 hours.
    populate();
}

SiteDetailDialog::~SiteDetailDialog() = default;

void SiteDetailDialog::populate()
{
    // Both reads wait in a nested event loop, during which this dialog may be destroyed.
    QPointer<SiteDetailDialog> self(this);
    const QJsonObject reply = Api::site(siteId);
    if (!self)
        return;
    const QJsonObject site = jsonObject(reply, "site");
    const QJsonObject latest = jsonObject(reply, "latest");
    // A bess_kwh of zero or below counts as no battery, which hides the SoC and temperature tiles
    // and empties the SoC chart.
    const bool hasBattery = jsonNumber(site, "bess_kwh") > 0;

    // One multi-argument substitution: a "%" in the location or kind stays as it is.
    metaLabel->setText(QStringLiteral("%1 · %2 · %3 MW DC")
                           .arg(jsonText(site, "location"), jsonText(site, "kind"),
                                fixed(jsonNumber(site, "dc_kw") / 1000, 1)));
    // A token that is missing or not a string shows as "—" through toString's default.
    tokenLabel->setText(site.value(QLatin1String("token")).toString(QStringLiteral("—")));
    socTitle->setText(hasBattery ? QStringLiteral("State of charge")
                                 : QStringLiteral("Solar-only site — no battery"));

    // The tiles are deleted later, not at once, so the row can be rebuilt on every populate.
    clearLayout(statsRow); // the previous tiles and their stretch
    statsRow->addWidget(makeStatTile(QStringLiteral("Generating"),
                                     fixed(jsonNumber(latest, "ac_kw"), 0) + QStringLiteral(" kW")));
    statsRow->addWidget(makeStatTile(QStringLiteral("Load"),
                                     fixed(jsonNumber(latest, "load_kw"), 0) + QStringLiteral(" kW")));
    // With a battery the row holds six tiles; without one it holds four (Generating, Load, SoH,
    // PR).
    if (hasBattery) {
        statsRow->addWidget(
            makeStatTile(QStringLiteral("SoC"), fixed(jsonNumber(latest, "soc"), 0) + QStringLiteral(" %")));
        statsRow->addWidget(makeStatTile(QStringLiteral("Batt temp"),
                                         fixed(jsonNumber(latest, "batt_temp"), 1) + QStringLiteral(" °C")));
    }
    // A site without storage has no health figure ("soh" null): a dash, not a dead battery's 0.0 %.
    statsRow->addWidget(makeStatTile(
        QStringLiteral("SoH"), numberOrDash(site.value(QLatin1String("soh")), 1, QStringLiteral(" %"))));
    statsRow->addWidget(makeStatTile(QStringLiteral("PR"), fixed(jsonNumber(latest, "pr"), 2)));
    // This trailing stretch keeps the tiles packed to the left, and the next clearLayout takes it
    // out with the tiles.
    statsRow->addStretch(0);

    const QJsonArray series = Api::series(siteId, hours);
    if (!self)
        return;
    powerChart->points = series;
    powerChart->mode = 0;
    powerChart->update();
    // A site without a battery gets an empty array, so the SoC chart is given no points.
    socChart->points = hasBattery ? series : QJsonArray();
    socChart->mode = 1;
    socChart->update();
}
