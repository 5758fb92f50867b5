// How many per-site rows the Analytics page builds: only those it shows, on the first switch to
// its tab, and no more while it is scrolled through and redrawn, its rows being filled anew.

#include "analyticspage.h"

#include <QFrame>
#include <QJsonArray>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace AnalyticsPage;

namespace {

QByteArray sitesReply(int count)
{
    QJsonArray sites;
    for (int i = 1; i <= count; ++i)
        sites.append(QJsonObject{{"name", "Site " + QString::number(i)}, {"max_temp_24h", 40 + i % 8}});
    return compactJson({{"sites", sites}});
}

// Every row widget the list holds, shown or kept hidden for reuse.
QList<QFrame *> rowWidgets(MainWindow &window)
{
    return perSiteList(window)->findChildren<QFrame *>(QStringLiteral("card"), Qt::FindDirectChildrenOnly);
}

// The rows that `window` shows: those in the view of the list's scroll area.
int rowsInView(MainWindow &window)
{
    RowList *list = perSiteList(window);
    const QRect view(-list->pos(), list->parentWidget()->size());
    int shown = 0;
    for (int index = 0; index < list->count(); ++index)
        shown += list->rowRect(index).intersects(view) ? 1 : 0;
    return shown;
}

} // namespace

class AnalyticsRowsTest : public QObject
{
    Q_OBJECT

  private slots:
    void firstSwitchBuildsOnlyTheRowsInView_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one site") << 1;
        QTest::newRow("more than the view holds") << 500;
    }

    // The KPI cards are laid out before the rows are placed: placed in a taller view first, the
    // list would build rows that the cards then push out of it.
    void firstSwitchBuildsOnlyTheRowsInView()
    {
        QFETCH(int, count);
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, sitesReply(count));
        MainWindow window;
        window.resize(1100, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        click(window, QStringLiteral("Analytics"));
        QCoreApplication::processEvents();

        const int shown = rowsInView(window);
        QVERIFY(shown >= 1);
        QCOMPARE(siteRows(window).size(), shown);
        QCOMPARE(rowWidgets(window).size(), shown);
    }

    // Scrolled through and redrawn, the list reuses the rows it built: it never holds more than
    // the rows in view and those a step scrolled out, and each shows the site of its place.
    void scrollingAndRedrawsReuseTheRows()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, sitesReply(1000));
        MainWindow window;
        window.resize(1100, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        click(window, QStringLiteral("Analytics"));
        RowList *list = perSiteList(window);
        QScrollBar *bar =
            qobject_cast<QScrollArea *>(list->parentWidget()->parentWidget())->verticalScrollBar();
        const int firstBuilt = int(rowWidgets(window).size());

        for (int step = 1; step <= 20; ++step) {
            bar->setValue(bar->maximum() * step / 20);
            QCoreApplication::processEvents();
            QVERIFY(rowWidgets(window).size() <= 2 * firstBuilt);
            for (QWidget *row : siteRows(window)) {
                QCOMPARE(row->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                         "Site " + QString::number(list->indexOf(row) + 1));
            }
        }
        const QList<QFrame *> before = rowWidgets(window);
        service.reply(QStringLiteral("GET analytics"), 200, sitesReply(999));
        click(window, QStringLiteral("Refresh"));
        QCoreApplication::processEvents();
        QCOMPARE(rowWidgets(window), before);
        QCOMPARE(siteRows(window).last()->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                 QStringLiteral("Site 999"));
    }
};

QTEST_MAIN(AnalyticsRowsTest)
#include "tst_analytics_rows.moc"
