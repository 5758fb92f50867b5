#include "ui/mainwindow.h"

#include "api/api.h"
#include "ui/rowlist.h"
#include "ui/siterow.h"
#include "ui/waitguard.h"
#include "ui/widgets.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace {

QString suggestionMarker()
{
    return QStringLiteral("<span style='color:%1'>&#8250;</span>  ").arg(Palette::green);
}

// A JSON null means "no figure" and shows the en dash; absent or mistyped values read as 0.
QString figureOrDash(const QJsonValue &value, int decimals)
{
    if (value.isNull())
        return QStringLiteral("–");
    return QString::number(value.toDouble(), 'f', decimals);
}

QList<Kpi> analyticsKpiList(const QJsonObject &a)
{
    const QJsonObject alerts = jsonObject(a, "alerts");
    const int info = jsonInt(alerts, "info");
    const int warning = jsonInt(alerts, "warning");
    const int critical = jsonInt(alerts, "critical");
    const double degradation = jsonNumber(a, "avg_degradation_7d");

    return {
        {QStringLiteral("Avg PR"), figureOrDash(a.value(QStringLiteral("avg_pr")), 2), Palette::green},
        {QStringLiteral("Avg SoH"),
         figureOrDash(a.value(QStringLiteral("avg_soh")), 1) + QStringLiteral(" %"), Palette::neutral},
        // Always shown as a loss, hence the fixed leading minus.
        {QStringLiteral("7d degradation"), QLatin1Char('-') + fixed(degradation, 2) + QStringLiteral(" %"),
         degradation > 0.5 ? Palette::amber : Palette::neutral},
        {QStringLiteral("Energy today"), fixed(jsonNumber(a, "energy_today_mwh"), 1) + QStringLiteral(" MWh"),
         Palette::neutral},
        {QStringLiteral("CO2 today"), fixed(jsonNumber(a, "co2_today_t"), 1) + QStringLiteral(" t"),
         Palette::neutral},
        {QStringLiteral("Open alerts"), QString::number(info + warning + critical),
         critical > 0 ? Palette::amber : Palette::neutral},
    };
}

// The look of every site row's labels, set once on the list: a style sheet on each label would
// be parsed, and cascaded, label by label for every row built.
QString siteRowStyle()
{
    return QStringLiteral("QLabel#siteName { %1 }\n"
                          "QLabel#siteDetails { %2 }\n"
                          "QLabel#figureValue { color:%3;%4 }\n"
                          "QLabel#figureValue[warm=\"true\"] { color:%5; }\n")
        .arg(boldStyle(13), textStyle(Palette::secondary, 11), Palette::neutral, boldStyle(14),
             Palette::amber);
}

// Shows `site` in `row`, a SiteRow built inside the per-site list.
void fillSiteRow(QWidget *row, const QJsonObject &site)
{
    const QJsonValue temperature = site.value(QStringLiteral("max_temp_24h"));
    static_cast<SiteRow *>(row)->showSite(
        jsonText(site, "name"),
        QStringLiteral("%1 · %2").arg(jsonText(site, "location"), jsonText(site, "kind")),
        {figureOrDash(site.value(QStringLiteral("pr_24h")), 2),
         figureOrDash(site.value(QStringLiteral("soh")), 1), figureOrDash(temperature, 1)},
        // A null temperature reads as 0 here, so it stays neutral.
        temperature.toDouble() >= 44.0);
}

// A site with every field a row shows, none empty: its row is as tall as any site's.
QJsonObject sampleSite()
{
    return {{QStringLiteral("name"), QStringLiteral("Site")},
            {QStringLiteral("kind"), QStringLiteral("Solar")},
            {QStringLiteral("location"), QStringLiteral("Town")},
            {QStringLiteral("pr_24h"), 1},
            {QStringLiteral("soh"), 1},
            {QStringLiteral("max_temp_24h"), 1}};
}

// Shows the KPI cards just put into `grid` and lays their page out, as the events posted for
// them would later: the per-site list has its final height before its rows are placed, so it
// builds only the rows that it shows.
void layOutNow(QGridLayout *grid)
{
    for (int i = 0; i < grid->count(); ++i) {
        if (QWidget *card = grid->itemAt(i)->widget())
            card->show();
    }
    grid->activate();
}

QLabel *makeSuggestion(const QString &text, QWidget *list)
{
    // The marker is markup; the suggestion is service text that may echo operator input.
    auto *label = new QLabel(suggestionMarker() + text.toHtmlEscaped(), list);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-size:13px;"));
    label->setObjectName(QStringLiteral("suggestion"));
    return label;
}

} // namespace

// Each wait below runs a nested event loop: a Refresh may redraw the page meanwhile (every step
// empties what it fills, so the last replies win), or the window may be closed and deleted.
void MainWindow::renderAnalytics()
{
    QPointer<MainWindow> self(this);
    const QJsonObject a = Api::analytics();
    if (!stillOpen(self))
        return;

    fillKpiGrid(analyticsKpis, analyticsKpiList(a));
    layOutNow(analyticsKpis);

    fillSiteRows(jsonArray(a, "sites"));

    const QJsonObject ins = Api::insights();
    if (!stillOpen(self))
        return;

    const bool fromAi = jsonText(ins, "source") == QLatin1String("tuvo");
    insightsSource->setText(fromAi ? QStringLiteral("AI powered") : QStringLiteral("auto"));
    insightsSummary->setText(jsonText(ins, "summary"));
    clearRows(insightsList);
    fillSuggestions(jsonArray(ins, "suggestions"));
}

void MainWindow::fillSiteRows(const QJsonArray &sites)
{
    // As the site cards, a row exists only while it is in view; a redraw or a scroll fills the
    // rows that exist anew rather than building others.
    if (perSiteList->styleSheet().isEmpty())
        perSiteList->setStyleSheet(siteRowStyle());
    if (perSiteList->rowHeight() == 0) {
        auto *sample = new SiteRow(perSiteList);
        fillSiteRow(sample, sampleSite());
        perSiteList->setRowHeight(measuredRowHeight(sample));
        perSiteList->keepForReuse(sample);
    }
    perSiteList->setRows(
        int(sites.size()),
        [sites](int index, QWidget *list) {
            auto *row = new SiteRow(list);
            fillSiteRow(row, sites.at(index).toObject());
            return row;
        },
        [sites](QWidget *row, int index) { fillSiteRow(row, sites.at(index).toObject()); });
}

void MainWindow::fillSuggestions(const QJsonArray &suggestions)
{
    const ListFill fill(insightsList);
    for (const QJsonValue &suggestion : suggestions)
        insightsList->addWidget(makeSuggestion(suggestion.toString(), fill.column()));
}

void MainWindow::askQuestion()
{
    if (questionEdit->text().trimmed().isEmpty())
        return;

    answerLabel->setText(QStringLiteral("Thinking…"));
    // Paint "Thinking…" before the wait; the window may be closed while events run.
    QPointer<MainWindow> self(this);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!stillOpen(self))
        return;

    const QString answer = Api::ask(questionEdit->text().trimmed());
    if (!stillOpen(self))
        return;
    answerLabel->setText(answer);
}
