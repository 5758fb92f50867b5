#include "ui/mainwindow.h"

#include "api/api.h"
#include "ui/rowlist.h"
#include "ui/waitguard.h"
#include "ui/widgets.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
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
                          "QLabel#figureCaption { %3 }\n"
                          "QLabel#figureValue { color:%4;%5 }\n"
                          "QLabel#figureValue[warm=\"true\"] { color:%6; }\n")
        .arg(boldStyle(13), textStyle(Palette::secondary, 11), textStyle(Palette::faint, 10),
             Palette::neutral, boldStyle(14), Palette::amber);
}

// A label of a site row, styled by the list's style sheet through its object name.
QLabel *makeRowLabel(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// One fixed-width figure column of a site row (`card`): a small caption over the value.
QWidget *makeFigureColumn(QWidget *card, const QString &caption)
{
    auto *column = new QWidget(card);
    column->setFixedWidth(52);
    auto *layout = new QVBoxLayout;
    layout->setSpacing(1);
    layout->setAlignment(Qt::AlignCenter);

    QLabel *captionLabel = makeRowLabel(caption, QStringLiteral("figureCaption"), column);
    captionLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(captionLabel);

    QLabel *valueLabel = makeRowLabel(QString(), QStringLiteral("figureValue"), column);
    valueLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(valueLabel);
    setRowLayout(column, layout);
    return column;
}

// A site's performance row, built inside `list`, which carries siteRowStyle; it shows a site
// once filled by fillSiteRow.
QFrame *makeSiteRow(QWidget *list)
{
    QFrame *card = makeCard();
    card->setParent(list);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(makeRowLabel(QString(), QStringLiteral("siteName"), card));
    names->addWidget(makeRowLabel(QString(), QStringLiteral("siteDetails"), card));
    row->addLayout(names, 1);

    row->addWidget(makeFigureColumn(card, QStringLiteral("PR")));
    row->addWidget(makeFigureColumn(card, QStringLiteral("SoH")));
    row->addWidget(makeFigureColumn(card, QStringLiteral("°C")));
    setRowLayout(card, row);
    return card;
}

// Amber or not, by the list's style sheet; a label already polished is polished anew.
void setWarm(QLabel *value, bool warm)
{
    if (value->property("warm").toBool() == warm)
        return;
    value->setProperty("warm", warm);
    if (value->testAttribute(Qt::WA_WState_Polished)) {
        value->style()->unpolish(value);
        value->style()->polish(value);
    }
}

// Shows `site` in `row`, one that makeSiteRow built.
void fillSiteRow(QWidget *row, const QJsonObject &site)
{
    row->findChild<QLabel *>(QStringLiteral("siteName"))->setText(jsonText(site, "name"));
    row->findChild<QLabel *>(QStringLiteral("siteDetails"))
        ->setText(QStringLiteral("%1 · %2").arg(jsonText(site, "location"), jsonText(site, "kind")));

    // PR, SoH, °C, as the columns were built.
    const QList<QLabel *> values = row->findChildren<QLabel *>(QStringLiteral("figureValue"));
    const QJsonValue temperature = site.value(QStringLiteral("max_temp_24h"));
    values.at(0)->setText(figureOrDash(site.value(QStringLiteral("pr_24h")), 2));
    values.at(1)->setText(figureOrDash(site.value(QStringLiteral("soh")), 1));
    values.at(2)->setText(figureOrDash(temperature, 1));
    // A null temperature reads as 0 here, so it stays neutral.
    setWarm(values.at(2), temperature.toDouble() >= 44.0);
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
        QWidget *sample = makeSiteRow(perSiteList);
        fillSiteRow(sample, sampleSite());
        perSiteList->setRowHeight(measuredRowHeight(sample));
        perSiteList->keepForReuse(sample);
    }
    perSiteList->setRows(
        int(sites.size()),
        [sites](int index, QWidget *list) {
            QWidget *row = makeSiteRow(list);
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
