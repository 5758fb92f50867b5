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

// One fixed-width figure column of a site row (`card`): a small caption over the value.
QWidget *makeFigureColumn(QWidget *card, const QString &caption, const QString &value, const QString &color)
{
    auto *column = new QWidget(card);
    column->setFixedWidth(52);
    auto *layout = new QVBoxLayout;
    layout->setSpacing(1);
    layout->setAlignment(Qt::AlignCenter);

    QLabel *captionLabel =
        makePlainLabel(caption, textStyle(Palette::faint, 10), QStringLiteral("figureCaption"), column);
    captionLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(captionLabel);

    QLabel *valueLabel = makePlainLabel(value, QStringLiteral("color:%1;").arg(color) + boldStyle(14),
                                        QStringLiteral("figureValue"), column);
    valueLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(valueLabel);
    setRowLayout(column, layout);
    return column;
}

// One site's performance row, built inside `list`.
QFrame *makeSiteRow(const QJsonObject &site, QWidget *list)
{
    QFrame *card = makeCard();
    card->setParent(list);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(makePlainLabel(jsonText(site, "name"), boldStyle(13), QStringLiteral("siteName"), card));
    const QString details = QStringLiteral("%1 · %2").arg(jsonText(site, "location"), jsonText(site, "kind"));
    names->addWidget(
        makePlainLabel(details, textStyle(Palette::secondary, 11), QStringLiteral("siteDetails"), card));
    row->addLayout(names, 1);

    const QJsonValue temperature = site.value(QStringLiteral("max_temp_24h"));
    row->addWidget(makeFigureColumn(card, QStringLiteral("PR"),
                                    figureOrDash(site.value(QStringLiteral("pr_24h")), 2), Palette::neutral));
    row->addWidget(makeFigureColumn(card, QStringLiteral("SoH"),
                                    figureOrDash(site.value(QStringLiteral("soh")), 1), Palette::neutral));
    // A null temperature reads as 0 here, so it stays neutral.
    row->addWidget(makeFigureColumn(card, QStringLiteral("°C"), figureOrDash(temperature, 1),
                                    temperature.toDouble() >= 44.0 ? Palette::amber : Palette::neutral));
    setRowLayout(card, row);
    return card;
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
    // As the site cards: a row exists only while it is in view.
    if (perSiteList->rowHeight() == 0)
        perSiteList->setRowHeight(rowHeightOf(makeSiteRow(sampleSite(), perSiteList)));
    perSiteList->setRows(int(sites.size()), [sites](int index, QWidget *list) {
        return makeSiteRow(sites.at(index).toObject(), list);
    });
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
