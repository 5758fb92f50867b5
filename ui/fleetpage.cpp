#include "ui/mainwindow.h"

#include "api/api.h"
#include "ui/sitedetaildialog.h"
#include "ui/widgets.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const auto red = QStringLiteral("#FF6B6B");
const auto grey = QStringLiteral("#6F827A");

double number(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toDouble();
}

int whole(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toInt();
}

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

QList<Kpi> fleetKpiList(const QJsonObject &summary)
{
    const int activeAlerts = whole(summary, "active_alerts");
    return {
        {QStringLiteral("Live power"), fixed(number(summary, "power_kw") / 1000, 2) + QStringLiteral(" MW"),
         Palette::green},
        {QStringLiteral("Sites online"),
         QStringLiteral("%1 / %2").arg(whole(summary, "sites_online")).arg(whole(summary, "sites_total")),
         Palette::neutral},
        {QStringLiteral("Active alerts"), QString::number(activeAlerts),
         activeAlerts > 0 ? Palette::amber : Palette::neutral},
        {QStringLiteral("Avg SoH"), fixed(number(summary, "avg_soh"), 1) + QStringLiteral(" %"),
         Palette::neutral},
        {QStringLiteral("Energy today"),
         fixed(number(summary, "energy_today_mwh"), 1) + QStringLiteral(" MWh"), Palette::neutral},
        {QStringLiteral("CO2 avoided"), fixed(number(summary, "co2_avoided_t"), 1) + QStringLiteral(" t"),
         Palette::neutral},
    };
}

QLabel *makeRightLabel(const QString &content, const QString &style, const QString &objectName, QWidget *card)
{
    QLabel *label = makePlainLabel(content, style, objectName, card);
    label->setAlignment(Qt::AlignRight);
    return label;
}

// One clickable site card, built inside `list`; the caller wires its click.
QPushButton *makeSiteCard(const QJsonObject &site, QWidget *list)
{
    const QJsonValue latestValue = site.value(QStringLiteral("latest"));
    const QJsonObject latest = latestValue.toObject();
    const bool hasSoc = number(site, "bess_kwh") > 0 && latestValue.isObject();
    const QString socSuffix =
        hasSoc ? QStringLiteral(" · SoC %1%").arg(fixed(number(latest, "soc"), 0)) : QString();
    const bool online = text(site, "status") == QLatin1String("online");

    auto *card = new QPushButton(list);
    card->setObjectName(QStringLiteral("cardbtn"));
    card->setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    // A button sizes itself by its text, which a card has none of: without this the list
    // squeezes every card to an empty button's height and crops its content.
    row->setSizeConstraint(QLayout::SetMinimumSize);

    auto *dot = new QLabel(card);
    dot->setObjectName(QStringLiteral("siteDot"));
    dot->setFixedSize(9, 9);
    dot->setStyleSheet(
        QStringLiteral("background:%1;border-radius:4px;").arg(online ? Palette::green : grey));

    auto *left = new QVBoxLayout;
    left->setSpacing(3);
    left->addWidget(makePlainLabel(text(site, "name"), QStringLiteral("font-weight:600;font-size:14px;"),
                                   QStringLiteral("siteName"), card));
    // One multi-arg pass, so a "%2" typed into a location stays as typed.
    const QString info = QStringLiteral("%1 · %2 MW%3")
                             .arg(text(site, "location"), fixed(number(site, "dc_kw") / 1000, 1), socSuffix);
    left->addWidget(makePlainLabel(info, QStringLiteral("color:#93A69D;font-size:12px;"),
                                   QStringLiteral("siteInfo"), card));

    auto *right = new QVBoxLayout;
    right->setSpacing(3);
    right->addWidget(makeRightLabel(fixed(number(latest, "ac_kw"), 0) + QStringLiteral(" kW"),
                                    QStringLiteral("font-weight:600;font-size:15px;"),
                                    QStringLiteral("siteOutput"), card));
    right->addWidget(makeRightLabel(
        QStringLiteral("SoH ") + numberOrDash(site.value(QStringLiteral("soh")), 1, QStringLiteral("%")),
        QStringLiteral("color:#93A69D;font-size:12px;"), QStringLiteral("siteHealth"), card));

    row->addWidget(dot);
    row->addSpacing(4);
    row->addLayout(left, 1);
    row->addLayout(right, 0);
    return card;
}

QString severityColor(const QString &severity)
{
    if (severity == QLatin1String("critical"))
        return red;
    if (severity == QLatin1String("warning"))
        return Palette::amber;
    return Palette::green;
}

// One alert row, built inside `list`; makeAckButton adds its button.
QFrame *makeAlertRow(const QJsonObject &alert, QWidget *list)
{
    QFrame *row = makeCard();
    row->setParent(list);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 12, 12, 12);

    auto *bar = new QLabel(row);
    bar->setObjectName(QStringLiteral("severityBar"));
    bar->setFixedWidth(4);
    bar->setStyleSheet(
        QStringLiteral("background:%1;border-radius:2px;").arg(severityColor(text(alert, "severity"))));

    auto *textColumn = new QVBoxLayout;
    textColumn->setSpacing(2);
    textColumn->addWidget(makePlainLabel(text(alert, "site_name"),
                                         QStringLiteral("font-weight:600;font-size:13px;"),
                                         QStringLiteral("alertSite"), row));
    QLabel *message = makePlainLabel(text(alert, "message"), QStringLiteral("color:#93A69D;font-size:12px;"),
                                     QStringLiteral("alertMessage"), row);
    message->setWordWrap(true);
    textColumn->addWidget(message);
    textColumn->addWidget(makePlainLabel(timeAgo(number(alert, "ts")),
                                         QStringLiteral("color:#6F827A;font-size:11px;"),
                                         QStringLiteral("alertTime"), row));

    layout->addWidget(bar);
    layout->addSpacing(8);
    layout->addLayout(textColumn, 1);
    return row;
}

// The "Ack" button at the right end of an open alert's row.
QPushButton *makeAckButton(QFrame *row)
{
    auto *ack = new QPushButton(QStringLiteral("Ack"), row);
    ack->setObjectName(QStringLiteral("link"));
    ack->setCursor(Qt::PointingHandCursor);
    row->layout()->addWidget(ack);
    return ack;
}

} // namespace

// Each wait below runs a nested event loop that keeps taking input: the window may be closed
// and deleted meanwhile, or a Refresh or "Ack" may redraw the page from inside this one. Each
// list is emptied again when its reply is in, so the page shows the last replies, once.
void MainWindow::renderFleet()
{
    QPointer<MainWindow> self(this);

    const QJsonObject summary = Api::summary();
    if (!self)
        return;
    fillKpiGrid(fleetKpis, fleetKpiList(summary));

    clearRows(sitesList);
    const QJsonArray sites = Api::sites();
    if (!self)
        return;
    clearRows(sitesList);
    fillSites(sites);

    clearRows(alertsList);
    const QJsonArray alerts = Api::alerts();
    if (!self)
        return;
    clearRows(alertsList);
    fillAlerts(alerts);
}

void MainWindow::fillSites(const QJsonArray &sites)
{
    const ListFill fill(sitesList);
    for (const QJsonValue &value : sites) {
        const QJsonObject site = value.toObject();
        QPushButton *card = makeSiteCard(site, fill.column());
        const int id = whole(site, "id");
        const QString name = text(site, "name");
        connect(card, &QAbstractButton::clicked, this, [this, card, id, name] {
            // The dialog's waits may redraw the page, which must leave this card to deleteLater.
            const RowInUse inUse(card);
            QPointer<MainWindow> self(this);
            SiteDetailDialog dialog(id, name, this); // fetches the site while it is built
            if (self)
                dialog.exec();
        });
        sitesList->addWidget(card);
    }
    sitesList->addStretch();
}

void MainWindow::fillAlerts(const QJsonArray &alerts)
{
    const ListFill fill(alertsList);
    if (alerts.isEmpty()) {
        alertsList->addWidget(makePlainLabel(QStringLiteral("No alerts. All systems nominal."),
                                             QStringLiteral("color:#6F827A;font-size:13px;"),
                                             QStringLiteral("noAlerts"), fill.column()));
    }
    for (const QJsonValue &value : alerts) {
        const QJsonObject alert = value.toObject();
        QFrame *row = makeAlertRow(alert, fill.column());
        if (whole(alert, "acked") == 0) {
            QPushButton *ack = makeAckButton(row);
            const int id = whole(alert, "id");
            connect(ack, &QAbstractButton::clicked, this, [this, row, id] {
                // The redraw below takes this row away while its button's click is still running.
                const RowInUse inUse(row);
                QPointer<MainWindow> self(this);
                Api::ackAlert(id);
                if (self)
                    renderFleet();
            });
        }
        alertsList->addWidget(row);
    }
    alertsList->addStretch();
}
