#include "serviceprocess.h"

#include "chart/chartwidget.h"
#include "fakeservice.h"
#include "modal.h"
#include "servicedefaults.h"
#include "ui/addsitedialog.h"
#include "ui/loginwindow.h"
#include "ui/mainwindow.h"
#include "ui/rowlist.h"
#include "ui/sitedetaildialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

// The console against the real reference service and its demo fleet: what the service sends
// is what the console's pages read.
namespace {

const QString demoEmail = QString::fromUtf8(ServiceDefaults::demoEmail);
const QString demoPassword = QString::fromUtf8(ServiceDefaults::demoPassword);

MainWindow *openMainWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = dynamic_cast<MainWindow *>(widget); window && window->isVisible())
            return window;
    }
    return nullptr;
}

QStringList labelTexts(const QWidget *root, const QString &objectName)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>(objectName))
        texts.append(label->text());
    return texts;
}

// The texts of the labels named `objectName` on every site card, one per card in list order. The
// list builds only the cards in view, so it is scrolled from top to bottom, a page at a time.
QStringList siteCardTexts(const QWidget *window, const QString &objectName)
{
    auto *list = window->findChild<RowList *>(QStringLiteral("sitesList"));
    QWidget *scroll = list;
    while (scroll && !qobject_cast<QScrollArea *>(scroll))
        scroll = scroll->parentWidget();
    QScrollBar *bar = static_cast<QScrollArea *>(scroll)->verticalScrollBar();
    QMap<int, QString> byRow;
    for (int value = 0;; value += qMax(1, bar->pageStep())) {
        bar->setValue(qMin(value, bar->maximum()));
        QCoreApplication::processEvents();
        for (QWidget *row : list->builtRows()) {
            if (auto *label = row->findChild<QLabel *>(objectName))
                byRow.insert(list->indexOf(row), label->text());
        }
        if (value >= bar->maximum())
            break;
    }
    bar->setValue(0);
    return byRow.values();
}

} // namespace

class ServiceConsoleTest : public QObject
{
    Q_OBJECT

  private:
    ServiceProcess service;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<ApiBaseOverride> base;

  private Q_SLOTS:
    void initTestCase()
    {
        if (demoEmail.isEmpty() || demoPassword.isEmpty())
            QSKIP("this build has no demo account");
        QVERIFY2(service.start({QStringLiteral("--demo")}), service.output().constData());
        api = std::make_unique<ApiClient>(service.origin());
        QCOMPARE(api->login(demoEmail, demoPassword), 200);
        base = std::make_unique<ApiBaseOverride>(service.origin() + QStringLiteral("/api/tessary"));
    }

    void signingInShowsTheDemoFleet()
    {
        auto *login = new LoginWindow(demoEmail, demoPassword);
        login->setAttribute(Qt::WA_DeleteOnClose);
        login->show();
        login->findChild<QPushButton *>(QStringLiteral("primary"))->click();
        QVERIFY(waitUntil([] { return openMainWindow() != nullptr; }, 30000));
        MainWindow *window = openMainWindow();

        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("userLabel"))->text(),
                 QStringLiteral("Korvex Demo Energy"));

        QStringList expectedNames;
        int online = 0;
        const QJsonArray sites =
            api->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray();
        for (const QJsonValue &site : sites) {
            expectedNames.append(site.toObject().value(QStringLiteral("name")).toString());
            online +=
                site.toObject().value(QStringLiteral("status")).toString() == QLatin1String("online") ? 1 : 0;
        }
        QStringList shownNames = siteCardTexts(window, QStringLiteral("siteName"));
        expectedNames.sort();
        shownNames.sort();
        QCOMPARE(shownNames, expectedNames);

        // Battery sites show their state of charge; the solar-only one does not.
        const QStringList infos = siteCardTexts(window, QStringLiteral("siteInfo"));
        QCOMPARE(infos.size(), sites.size());
        int withSoc = 0;
        for (const QString &info : infos)
            withSoc += info.contains(QStringLiteral(" · SoC ")) ? 1 : 0;
        QCOMPARE(withSoc, sites.size() - 1);
        // Battery health in percent; the solar-only site has none to show, rather than 0.0 %.
        const QStringList health = siteCardTexts(window, QStringLiteral("siteHealth"));
        QCOMPARE(health.count(QStringLiteral("SoH –")), 1);
        for (const QString &text : health) {
            QVERIFY2(
                text == QStringLiteral("SoH –") ||
                    QRegularExpression(QStringLiteral("^SoH [89][0-9]\\.[0-9]%$")).match(text).hasMatch(),
                qPrintable(text));
        }

        QVERIFY(
            labelTexts(window, QString()).contains(QStringLiteral("%1 / %2").arg(online).arg(sites.size())));
        const int alerts =
            api->get(QStringLiteral("alerts")).json().value(QStringLiteral("alerts")).toArray().size();
        QCOMPARE(labelTexts(window, QStringLiteral("alertSite")).size(), alerts);
        window->close();
    }

    void siteDetailShowsTheSitesTokenAndSeries()
    {
        const QJsonObject first = api->get(QStringLiteral("sites"))
                                      .json()
                                      .value(QStringLiteral("sites"))
                                      .toArray()
                                      .first()
                                      .toObject();
        const int id = first.value(QStringLiteral("id")).toInt();
        const QString token = api->get(QStringLiteral("sites/%1").arg(id))
                                  .json()
                                  .value(QStringLiteral("site"))
                                  .toObject()
                                  .value(QStringLiteral("token"))
                                  .toString();
        QVERIFY(!token.isEmpty());

        SiteDetailDialog dialog(id, first.value(QStringLiteral("name")).toString());
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("tokenLabel"))->text(), token);
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("metaLabel"))
                    ->text()
                    .startsWith(first.value(QStringLiteral("location")).toString()));
        // The first demo site has a battery: both charts get a day in five-minute buckets.
        QVERIFY(first.value(QStringLiteral("bess_kwh")).toDouble() > 0);
        for (const char *name : {"powerChart", "socChart"}) {
            const auto *chart = static_cast<ChartWidget *>(dialog.findChild<QWidget *>(QLatin1String(name)));
            QVERIFY(chart);
            QVERIFY(chart->points.size() >= 200 && chart->points.size() <= 350);
        }
    }

    void solarOnlySiteShowsNoHealth()
    {
        QJsonObject solar;
        for (const QJsonValue &site :
             api->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray()) {
            if (site.toObject().value(QStringLiteral("bess_kwh")).toDouble() == 0)
                solar = site.toObject();
        }
        QVERIFY(!solar.isEmpty());

        SiteDetailDialog dialog(solar.value(QStringLiteral("id")).toInt(),
                                solar.value(QStringLiteral("name")).toString());
        // Each stat tile as "caption=value".
        QStringList tiles;
        const QHBoxLayout *row = dialog.findChild<QHBoxLayout *>(QStringLiteral("statsRow"));
        QVERIFY(row);
        for (int i = 0; i < row->count(); ++i) {
            if (const QWidget *tile = row->itemAt(i)->widget()) {
                QStringList texts;
                for (const QLabel *label :
                     tile->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
                    texts << label->text();
                tiles << texts.join(QLatin1Char('='));
            }
        }
        QVERIFY2(tiles.contains(QStringLiteral("SoH=–")), qPrintable(tiles.join(QStringLiteral(", "))));
    }

    void addingASiteHandsOutItsTokenAndUrl()
    {
        AddSiteDialog dialog;
        dialog.findChild<QLineEdit *>(QStringLiteral("nameField"))
            ->setText(QStringLiteral("  Console-made site "));
        dialog.findChild<QLineEdit *>(QStringLiteral("locationField"))->setText(QStringLiteral("Lyon, FR"));
        dialog.findChild<QLineEdit *>(QStringLiteral("dcField"))->setText(QStringLiteral("2500"));
        dialog.findChild<QLineEdit *>(QStringLiteral("batteryField"))->setText(QStringLiteral("4000"));
        dialog.findChild<QPushButton *>(QStringLiteral("primary"))->click();
        QVERIFY(dialog.created);

        const QString result = dialog.findChild<QLabel *>(QStringLiteral("resultLine"))->text();
        const QString url = service.origin() + QStringLiteral("/api/tessary/ingest");
        QVERIFY2(result.endsWith(QStringLiteral("\nPOST readings to ") + url), qPrintable(result));
        const QString token = result.section(QLatin1Char('\n'), 0, 0).mid(int(qstrlen("Token: ")));
        QVERIFY(token.size() >= 40);

        // The token shown works for the new site's devices.
        QCOMPARE(postReadings(service.origin(), token.toLatin1(), R"({"ac_kw":812.4})").status, 200);
        bool found = false;
        for (const QJsonValue &site :
             api->get(QStringLiteral("sites")).json().value(QStringLiteral("sites")).toArray()) {
            const QJsonObject s = site.toObject();
            if (s.value(QStringLiteral("name")).toString() != QLatin1String("Console-made site"))
                continue;
            found = true;
            QCOMPARE(s.value(QStringLiteral("location")).toString(), QStringLiteral("Lyon, FR"));
            QCOMPARE(s.value(QStringLiteral("dc_kw")).toDouble(), 2500.0);
            QCOMPARE(s.value(QStringLiteral("latest")).toObject().value(QStringLiteral("ac_kw")).toDouble(),
                     812.4);
        }
        QVERIFY(found);
    }
};

QTEST_MAIN(ServiceConsoleTest)
#include "tst_service_console.moc"
