/*
 * Drives SiteDetailDialog against a fake service. Each test sets the site and series replies
 * through the fixture, opens the dialog for site 7, requires its named parts, and then reads back
 * captions, tile values, labels and chart points. The data-driven tests change one field of the
 * site record at a time, removing the key first so that an Undefined column leaves it absent
 * rather than null. The later tests hold one read open with a delayed reply and act during that
 * wait. They check that deleting, closing or losing the opener leaves the dialog, its parts and
 * the recorded routes in order.
 */
#include "sitedetailfixture.h"

#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "chart/chartwidget.h"
#include "ui/loginwindow.h"
#include "ui/mainwindow.h"
#include "ui/sitedetaildialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QtTest>

using namespace SiteDetailFixture;

class SiteDetailTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    // Only a positive JSON number in bess_kwh counts as a battery, so 0.5 still does. Zero, a
    // negative value, an absent key and the string "4000" all give the solar captions and an empty
    // state-of-charge chart.
    void tilesAndChartsFollowTheBattery_data()
    {
        QTest::addColumn<QJsonValue>("bessKwh");
        QTest::addColumn<QStringList>("expectedCaptions");
        QTest::addColumn<QString>("socCaption");
        QTest::addColumn<bool>("socChartFilled");
        QTest::newRow("battery") << QJsonValue(4000) << batteryCaptions << "State of charge" << true;
        QTest::newRow("small battery") << QJsonValue(0.5) << batteryCaptions << "State of charge" << true;
        QTest::newRow("no battery") << QJsonValue(0) << solarCaptions << "Solar-only site — no battery"
                                    << false;
        QTest::newRow("negative battery")
            << QJsonValue(-5) << solarCaptions << "Solar-only site — no battery" << false;
        QTest::newRow("battery missing")
            << QJsonValue(QJsonValue::Undefined) << solarCaptions << "Solar-only site — no battery" << false;
        QTest::newRow("battery as text")
            << QJsonValue("4000") << solarCaptions << "Solar-only site — no battery" << false;
    }

    // The site kind stays the same in every row, so the battery capacity alone must switch the
    // tiles, the SoC title and the second chart.
    void tilesAndChartsFollowTheBattery()
    {
        QFETCH(QJsonValue, bessKwh);
        QFETCH(QStringList, expectedCaptions);
        QFETCH(QString, socCaption);
        QFETCH(bool, socChartFilled);
        // The kind says "Solar + BESS" throughout: only the battery capacity decides.
        QJsonObject site = batterySite();
        // The key is removed before the optional insert, so the "battery missing" row tests a
        // record with no bess_kwh key at all.
        site.remove("bess_kwh");
        if (!bessKwh.isUndefined())
            site.insert("bess_kwh", bessKwh);
        Fixture fixture(siteReply(site));

        SiteDetailDialog dialog(7, "North Ridge");

        REQUIRE_DETAIL_PARTS(&dialog);
        QCOMPARE(captions(dialog), expectedCaptions);
        QCOMPARE(labelText(dialog, "socTitle"), socCaption);

        auto *powerChart = part<ChartWidget>(&dialog, "powerChart");
        auto *socChart = part<ChartWidget>(&dialog, "socChart");
        // The power chart always gets the day series in mode 0. The state-of-charge chart always
        // uses mode 1 and gets the same series only when there is a battery.
        QCOMPARE(powerChart->points, fixture.daySeries);
        QCOMPARE(powerChart->mode, 0);
        QCOMPARE(socChart->points, socChartFilled ? fixture.daySeries : QJsonArray());
        QCOMPARE(socChart->mode, 1);
    }

    // Expected values follow the battery captions in order. Power is rounded to whole kW, SoC to
    // whole percent, temperature to one decimal, SoH to one decimal percent and PR to two
    // decimals; for example, 12345.6 shows as "12346 kW" and -3.04 as "-3.0 °C". A field that is
    // not a JSON number reads as zero, except SoH, which shows a dash instead.
    void tileValues_data()
    {
        QTest::addColumn<QJsonObject>("latest");
        QTest::addColumn<QJsonValue>("soh");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("rounded per figure")
            << latestReadings() << QJsonValue(97.3)
            << QStringList{"812 kW", "302 kW", "62 %", "24.6 °C", "97.3 %", "0.80"};
        QTest::newRow("missing readings") << QJsonObject() << QJsonValue(QJsonValue::Undefined)
                                          << QStringList{"0 kW", "0 kW", "0 %", "0.0 °C", "–", "0.00"};
        // Numbers sent as strings, a boolean or an array are not parsed: "812" gives 0 kW, just as
        // a missing field would.
        QTest::newRow("text instead of numbers")
            << QJsonObject{{"ac_kw", "812"},
                           {"load_kw", true},
                           {"soc", "61"},
                           {"batt_temp", QJsonArray{24}},
                           {"pr", "0.8"}}
            << QJsonValue("97") << QStringList{"0 kW", "0 kW", "0 %", "0.0 °C", "–", "0.00"};
        QTest::newRow("large and negative")
            << QJsonObject{{"ac_kw", 12345.6},
                           {"load_kw", -40.2},
                           {"soc", 100},
                           {"batt_temp", -3.04},
                           {"pr", 1.005}}
            << QJsonValue(100) << QStringList{"12346 kW", "-40 kW", "100 %", "-3.0 °C", "100.0 %", "1.00"};
    }

    void tileValues()
    {
        QFETCH(QJsonObject, latest);
        QFETCH(QJsonValue, soh);
        QFETCH(QStringList, expected);
        QJsonObject site = batterySite();
        site.remove("soh");
        // An Undefined soh leaves the key out, which is the "missing readings" row's dash.
        if (!soh.isUndefined())
            site.insert("soh", soh);
        Fixture fixture(siteReply(site, latest));

        SiteDetailDialog dialog(7, "North Ridge");

        REQUIRE_DETAIL_PARTS(&dialog);
        QCOMPARE(captions(dialog), batteryCaptions);
        QCOMPARE(values(dialog), expected);
    }

    // The SoH tile shows "soh" only when it is a JSON number, with or without a battery; anything
    // else is no figure at all, and a missing figure never reads as a dead battery's 0.0 %.
    void healthTile_data()
    {
        QTest::addColumn<QJsonValue>("soh");
        QTest::addColumn<double>("bessKwh");
        QTest::addColumn<QString>("expected");
        QTest::newRow("number") << QJsonValue(96.84) << 4000.0 << "96.8 %";
        QTest::newRow("whole number") << QJsonValue(100) << 4000.0 << "100.0 %";
        QTest::newRow("zero is a figure") << QJsonValue(0) << 4000.0 << "0.0 %";
        QTest::newRow("number at a solar-only site") << QJsonValue(99.0) << 0.0 << "99.0 %";
        QTest::newRow("null, solar only") << QJsonValue(QJsonValue::Null) << 0.0 << "–";
        QTest::newRow("null, battery without readings") << QJsonValue(QJsonValue::Null) << 4000.0 << "–";
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 0.0 << "–";
        QTest::newRow("string") << QJsonValue("97.1") << 4000.0 << "–";
        QTest::newRow("boolean") << QJsonValue(false) << 4000.0 << "–";
    }

    // Solar-only sites show fewer tiles, so the SoH value is found by the position of its caption
    // rather than at a fixed index.
    void healthTile()
    {
        QFETCH(QJsonValue, soh);
        QFETCH(double, bessKwh);
        QFETCH(QString, expected);
        QJsonObject site = batterySite();
        site.insert("bess_kwh", bessKwh);
        site.remove("soh");
        if (!soh.isUndefined())
            site.insert("soh", soh);
        Fixture fixture(siteReply(site));

        SiteDetailDialog dialog(7, "North Ridge");

        REQUIRE_DETAIL_PARTS(&dialog);
        const QStringList shown = captions(dialog);
        QCOMPARE(shown, bessKwh > 0 ? batteryCaptions : solarCaptions);
        // If "SoH" were missing from the captions, indexOf gives -1 and value() returns an empty
        // string, so the comparison fails instead of reading out of range.
        QCOMPARE(values(dialog).value(shown.indexOf("SoH")), expected);
    }

    // The meta line joins location, kind and DC capacity with " · ". Capacity is dc_kw divided by
    // 1000 and shown to one decimal, so 2500 gives 2.5 MW and 1249 gives 1.2 MW; a missing dc_kw
    // gives 0.0. The percent and markup rows require %1-style placeholders and HTML in the fields
    // to come out exactly as typed.
    void metaLine_data()
    {
        QTest::addColumn<QJsonObject>("site");
        QTest::addColumn<QString>("expected");
        QTest::newRow("2500 kW DC") << batterySite() << "Évora · Solar + BESS · 2.5 MW DC";
        QTest::newRow("capacity missing")
            << QJsonObject{{"location", "Faro"}, {"kind", "Solar"}} << "Faro · Solar · 0.0 MW DC";
        QTest::newRow("capacity rounded to one decimal")
            << QJsonObject{{"location", "Beja"}, {"kind", "Solar"}, {"dc_kw", 1249}}
            << "Beja · Solar · 1.2 MW DC";
        QTest::newRow("percent signs stay as typed")
            << QJsonObject{{"location", "Bay %2 %1"}, {"kind", "100% solar"}, {"dc_kw", 2500}}
            << "Bay %2 %1 · 100% solar · 2.5 MW DC";
        QTest::newRow("markup stays text")
            << QJsonObject{{"location", "<i>North</i> & co"}, {"kind", "<b>BESS</b>"}, {"dc_kw", 2500}}
            << "<i>North</i> & co · <b>BESS</b> · 2.5 MW DC";
        // An empty record still produces both separators, around empty location and kind.
        QTest::newRow("empty site") << QJsonObject() << " ·  · 0.0 MW DC";
    }

    void metaLine()
    {
        QFETCH(QJsonObject, site);
        QFETCH(QString, expected);
        Fixture fixture(siteReply(site));

        SiteDetailDialog dialog(7, "North Ridge");

        REQUIRE_DETAIL_PARTS(&dialog);
        auto *meta = part<QLabel>(&dialog, "metaLabel");
        QCOMPARE(meta->text(), expected);
        // Plain text format is what keeps the markup row's tags visible as characters on screen.
        QCOMPARE(meta->textFormat(), Qt::PlainText);
    }

    // A missing or non-string token shows an em dash. This differs from the en dash that the tiles
    // use for a missing SoH.
    void token_data()
    {
        QTest::addColumn<QJsonValue>("token");
        QTest::addColumn<QString>("expected");
        QTest::newRow("token") << QJsonValue("tok_7f3a9c") << "tok_7f3a9c";
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "—";
        QTest::newRow("not a string") << QJsonValue(12345) << "—";
        QTest::newRow("markup stays text") << QJsonValue("<b>tok</b>&amp;") << "<b>tok</b>&amp;";
    }

    void token()
    {
        QFETCH(QJsonValue, token);
        QFETCH(QString, expected);
        QJsonObject site = batterySite();
        site.remove("token");
        if (!token.isUndefined())
            site.insert("token", token);
        Fixture fixture(siteReply(site));

        SiteDetailDialog dialog(7, "North Ridge");

        REQUIRE_DETAIL_PARTS(&dialog);
        auto *tokenLabel = part<QLabel>(&dialog, "tokenLabel");
        QCOMPARE(tokenLabel->text(), expected);
        QCOMPARE(tokenLabel->textFormat(), Qt::PlainText);
        QVERIFY(tokenLabel->wordWrap());
    }

    // Both reads answer 500, yet the dialog still builds: each field falls back to its empty form,
    // and the tiles are solar-only because no capacity was read.
    void failedReadsDrawEmptyData()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(siteRoute, 500, "{\"error\":\"boom\"}");
        service.reply(seriesRoute(24), 500, "{}");

        SiteDetailDialog dialog(7, "North Ridge");

        REQUIRE_DETAIL_PARTS(&dialog);
        QCOMPARE(labelText(dialog, "metaLabel"), QStringLiteral(" ·  · 0.0 MW DC"));
        QCOMPARE(labelText(dialog, "tokenLabel"), QStringLiteral("—"));
        QCOMPARE(labelText(dialog, "socTitle"), QStringLiteral("Solar-only site — no battery"));
        const QList<QStringList> expected{
            {"Generating", "0 kW"}, {"Load", "0 kW"}, {"SoH", "–"}, {"PR", "0.00"}};
        QCOMPARE(tiles(dialog), expected);
        QVERIFY(part<ChartWidget>(&dialog, "powerChart")->points.isEmpty());
        QVERIFY(part<ChartWidget>(&dialog, "socChart")->points.isEmpty());

        // The range buttons stay usable and retry both reads.
        Fixture recovered;
        {
            // The override lasts only for the click, so the retry must go to whichever service
            // base is current at that moment. It reads the site and then the series again, and
            // fills the dialog from the recovered replies.
            ApiBaseOverride retry(recovered.service.apiBase());
            findButton(&dialog, "24h")->click();
        }
        QCOMPARE(recovered.service.routes(), (QStringList{siteRoute, seriesRoute(24)}));
        QCOMPARE(labelText(dialog, "metaLabel"), QStringLiteral("Évora · Solar + BESS · 2.5 MW DC"));
        QCOMPARE(part<ChartWidget>(&dialog, "powerChart")->points, recovered.daySeries);
    }

    // Every range change reads the site before the series, and the series route carries the hours:
    // 24 for "24h" and 168 for "7 days". The route list therefore grows by one pair per click.
    void rangeButtonsReadSiteThenSeries()
    {
        Fixture fixture;
        SiteDetailDialog dialog(7, "North Ridge");
        REQUIRE_DETAIL_PARTS(&dialog);
        QCOMPARE(fixture.service.routes(), (QStringList{siteRoute, seriesRoute(24)}));

        findButton(&dialog, "7 days")->click();
        QCOMPARE(part<ChartWidget>(&dialog, "powerChart")->points, fixture.weekSeries);
        QCOMPARE(part<ChartWidget>(&dialog, "socChart")->points, fixture.weekSeries);

        findButton(&dialog, "24h")->click();
        QCOMPARE(part<ChartWidget>(&dialog, "powerChart")->points, fixture.daySeries);

        QCOMPARE(fixture.service.routes(), (QStringList{siteRoute, seriesRoute(24), siteRoute,
                                                        seriesRoute(168), siteRoute, seriesRoute(24)}));
    }

    // Clicking the same range twice must replace the tiles, not append to them. The row holds one
    // widget per caption plus its trailing stretch, so 6 captions give a count of 7.
    void twoClicksLeaveOneRowOfTiles()
    {
        Fixture fixture;
        SiteDetailDialog dialog(7, "North Ridge");
        REQUIRE_DETAIL_PARTS(&dialog);
        QPushButton *week = findButton(&dialog, "7 days");
        week->click();
        week->click();

        QHBoxLayout *row = part<QHBoxLayout>(&dialog, "statsRow");
        QCOMPARE(row->count(), int(batteryCaptions.size()) + 1);
        QCOMPARE(captions(dialog), batteryCaptions);
        QVERIFY2(endsInStretch(row), "the row ends in its stretch");

        // The replaced tiles are gone once their deferred deletion has run.
        settle();
        int generatingLabels = 0;
        // findChildren searches the whole dialog tree, so one match means no earlier "Generating"
        // tile survives anywhere.
        for (QLabel *label : dialog.findChildren<QLabel *>())
            generatingLabels += label->text() == QLatin1String("Generating");
        QCOMPARE(generatingLabels, 1);
    }

    // Ampersands, tags and entities in the opener's name must reach both the window title and the
    // heading unchanged.
    void titleAndHeadingFromOpener_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "North Ridge";
        QTest::newRow("ampersand and angle brackets") << "A&B <North>";
        QTest::newRow("markup") << "<b>Bold</b> <img src=x>";
        QTest::newRow("entity") << "Caf&eacute; &amp; Co";
    }

    // The fixture's record holds a different name, so the title and heading must come from the
    // constructor's argument.
    void titleAndHeadingFromOpener()
    {
        QFETCH(QString, name);
        Fixture fixture; // whose record carries another name
        SiteDetailDialog dialog(7, name);
        REQUIRE_DETAIL_PARTS(&dialog);
        QCOMPARE(dialog.windowTitle(), name);

        auto *heading = part<QLabel>(&dialog, "heading");
        QCOMPARE(heading->textFormat(), Qt::RichText);
        QTextDocument shown;
        // Parsing the rich-text heading as HTML and comparing its plain text checks escaping:
        // "&eacute;" must come back as those characters, not as an accented letter.
        shown.setHtml(heading->text());
        QCOMPARE(shown.toPlainText(), name);
        QTextCursor firstCharacter(&shown);
        // A cursor's character format is that of the character before it, so one step right reads
        // the first character, which must be bold at 20 px.
        firstCharacter.movePosition(QTextCursor::NextCharacter);
        QVERIFY(firstCharacter.charFormat().fontWeight() >= QFont::Bold);
        QCOMPARE(firstCharacter.charFormat().font().pixelSize(), 20);
    }

    // Opened from a child widget, the dialog takes the top-level window's style sheet, is sized
    // 820 by 620 and is still its own window. With no opener, its sheet stays empty.
    void buildsAtItsSizeWithTheOpenersStyle()
    {
        Fixture fixture;
        QWidget window;
        window.setStyleSheet("QWidget { color: #123456; }");
        QWidget inner(&window);
        SiteDetailDialog dialog(7, "North Ridge", &inner);
        REQUIRE_DETAIL_PARTS(&dialog);
        QCOMPARE(dialog.styleSheet(), window.styleSheet());
        QCOMPARE(dialog.size(), QSize(820, 620));
        QVERIFY(dialog.isWindow());

        SiteDetailDialog orphan(7, "North Ridge");
        QVERIFY(orphan.styleSheet().isEmpty());
    }

    // Re-entrancy: every read waits in a nested event loop that keeps taking input.

    void dialogDeletedWhileReadWaits_data()
    {
        QTest::addColumn<QString>("delayedRoute");
        QTest::addColumn<QStringList>("expectedRoutes");
        QTest::newRow("during the site read") << siteRoute << QStringList{siteRoute};
        QTest::newRow("during the series read")
            << seriesRoute(168) << QStringList{siteRoute, seriesRoute(168)};
    }

    // Deleting the dialog while its read waits must stop the click's handler from going on. When
    // the site read is the one held, the series route is never requested.
    void dialogDeletedWhileReadWaits()
    {
        QFETCH(QString, delayedRoute);
        QFETCH(QStringList, expectedRoutes);
        Fixture fixture;
        QPointer<SiteDetailDialog> dialog = new SiteDetailDialog(7, "North Ridge");
        REQUIRE_DETAIL_PARTS(dialog);
        dialog->show();
        // Clearing the recorded requests after the first load leaves only the routes caused by the
        // click for comparison.
        fixture.service.clearRequests();
        const QByteArray body = delayedRoute == siteRoute ? compactJson(siteReply(batterySite()))
                                                          : seriesReply(fixture.weekSeries);
        fixture.service.replyOnce(delayedRoute, answer(body, 300));

        // The QPointer goes null once the dialog is deleted, and that is what the check after the
        // click relies on. The click returns only after the nested wait ends.
        whenRequested(fixture.service, delayedRoute, [dialog] { delete dialog.data(); });
        findButton(dialog, "7 days")->click();

        QVERIFY(!dialog);
        QCOMPARE(fixture.service.routes(), expectedRoutes);
    }

    void dialogClosedWhileReadWaits_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("closed") << false;
        QTest::newRow("escape") << true;
    }

    // Closing the dialog, by close() or by Escape, during the series read hides it but does not
    // drop the read. The week series still reaches the chart and the battery tiles stay in place.
    void dialogClosedWhileReadWaits()
    {
        QFETCH(bool, escape);
        Fixture fixture;
        SiteDetailDialog dialog(7, "North Ridge");
        REQUIRE_DETAIL_PARTS(&dialog);
        dialog.show();
        // The dialog must be exposed for the Escape key press to reach it as it would for a user.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        fixture.service.replyOnce(seriesRoute(168), answer(seriesReply(fixture.weekSeries), 300));

        whenRequested(fixture.service, seriesRoute(168), [&dialog, escape] {
            if (escape)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.close();
        });
        findButton(&dialog, "7 days")->click();

        QVERIFY(!dialog.isVisible());
        QCOMPARE(part<ChartWidget>(&dialog, "powerChart")->points, fixture.weekSeries);
        QCOMPARE(captions(dialog), batteryCaptions);
    }

    void openerWindowGoesAwayWhileDialogLoads_data()
    {
        QTest::addColumn<bool>("deleteOnClose");
        QTest::newRow("closed with delete-on-close") << true;
        QTest::newRow("deleted") << false;
    }

    void openerWindowGoesAwayWhileDialogLoads()
    {
        QFETCH(bool, deleteOnClose);
        Fixture fixture;
        fixture.service.replyOnce(siteRoute, answer(compactJson(siteReply(batterySite())), 300));
        QPointer<QWidget> window = new QWidget;
        window->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
        window->show();
        // The timer fires during the slow site read inside the constructor, so the opener is
        // closed or deleted before the dialog finishes building.
        QTimer::singleShot(50, qApp, [window, deleteOnClose] {
            if (deleteOnClose)
                window->close();
            else
                delete window.data();
        });

        // Held on the stack like its opener does: the window's end must not take it along.
        SiteDetailDialog dialog(7, "North Ridge", window);
        REQUIRE_DETAIL_PARTS(&dialog);
        QVERIFY(!window);
        // With its opener gone, the dialog has no parent but keeps what it loaded. The next range
        // click still reads the site and then the week series.
        QVERIFY(!dialog.parent());
        QCOMPARE(labelText(dialog, "metaLabel"), QStringLiteral("Évora · Solar + BESS · 2.5 MW DC"));

        findButton(&dialog, "7 days")->click();
        QCOMPARE(fixture.service.routes(),
                 (QStringList{siteRoute, seriesRoute(24), siteRoute, seriesRoute(168)}));
        QCOMPARE(part<ChartWidget>(&dialog, "powerChart")->points, fixture.weekSeries);
    }

    void mainWindowGoesAwayWhileSiteCardOpensDialog_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("signed out") << "sign out";
        QTest::newRow("closed") << "close";
        QTest::newRow("deleted") << "delete";
    }

    // A site card in the main window opens the dialog, and during the dialog's slow first read the
    // window is signed out, closed or deleted. Afterwards the window must be gone, the site read
    // must come first and the day series must have been read. A logout request must appear only
    // when signing out, and no SiteDetailDialog may remain among the top-level widgets.
    void mainWindowGoesAwayWhileSiteCardOpensDialog()
    {
        QFETCH(QString, how);
        Fixture fixture;
        fixture.service.reply(
            "GET sites", 200,
            compactJson({{"sites", QJsonArray{QJsonObject{{"id", 7}, {"name", "North Ridge"}}}}}));
        QPointer<MainWindow> window = new MainWindow;
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        QPushButton *siteCard = window->findChild<QPushButton *>("cardbtn");
        QVERIFY(siteCard);
        KORVEX_REQUIRE_BUTTON(signOut, window, "Sign out");

        // The dialog's first read is slow; meanwhile the operator leaves the main window.
        fixture.service.replyOnce(siteRoute, answer(compactJson(siteReply(batterySite())), 400));
        fixture.service.clearRequests();
        QTimer::singleShot(100, qApp, [window, signOut, how] {
            if (how == QLatin1String("sign out"))
                signOut->click();
            else if (how == QLatin1String("close"))
                window->close();
            else
                delete window.data();
        });
        // Should the opener still show the dialog, close it.
        ModalDriver closer({}, [](QWidget *modal) { modal->close(); });
        siteCard->click();
        closer.stop();

        QVERIFY(!window);
        // Only the first route is fixed; what follows depends on how the window went away.
        QCOMPARE(fixture.service.routes().mid(0, 1), QStringList{siteRoute});
        QVERIFY(fixture.service.routes().contains(seriesRoute(24)));
        QCOMPARE(fixture.service.routes().contains("POST auth/logout"), how == QLatin1String("sign out"));

        settle();
        // Login windows left among the top-level widgets are closed and the queue is settled
        // again, so nothing carries into later tests.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            QVERIFY2(!dynamic_cast<SiteDetailDialog *>(widget), "the dialog ends with its opener's handler");
            if (dynamic_cast<LoginWindow *>(widget))
                widget->close();
        }
        settle();
    }
};

QTEST_MAIN(SiteDetailTest)
#include "tst_sitedetail.moc"
