// The Fleet page around its waits: opening a site, many sites, nested refreshes, redraws during
// a click, and the window going while a reply is awaited.
#include "fleetpage.h"
#include "modal.h"

#include "ui/loginwindow.h"
#include "ui/sitedetaildialog.h"

#include <QDateTime>
#include <QPointer>
#include <QScrollBar>
#include <QtTest>

#include <algorithm>

using namespace FleetPage;

class FleetPageWaitsTest : public QObject, protected FleetPage::Fixture
{
    Q_OBJECT

  private Q_SLOTS:
    void init() { startFakeService(); }

    void cleanup() { stopFakeService(); }

    void siteCardOpensItsOwnSite()
    {
        service->replyOnce("GET sites", answer(sitesBody({site(1, "Hay"), site(2, "Cobar")})));
        service->replyOnce("GET sites", answer(sitesBody({site(5, "Bourke"), site(1, "Hay")})));
        service->reply("GET sites", 200, sitesBody({site(8, "Nyngan"), site(5, "Bourke"), site(1, "Hay")}));
        for (const char *id : {"8", "5", "1"})
            service->reply(QString("GET sites/") + id, 200, R"({"site":{}})");
        std::unique_ptr<MainWindow> window(openWindow());
        QPushButton *refresh = findButton(window.get(), "Refresh");
        refresh->click();
        refresh->click();
        settle();
        QCOMPARE(siteNames(window.get()), (QStringList{"Nyngan", "Bourke", "Hay"}));

        const QList<QWidget *> cards = listWidgets(sitesList(window.get()));
        const QList<QPair<int, QString>> expected{{8, "Nyngan"}, {5, "Bourke"}, {1, "Hay"}};
        for (int i = 0; i < cards.size(); ++i) {
            QString title;
            bool isDetail = false;
            ModalDriver modals({[&](QWidget *modal) {
                isDetail = dynamic_cast<SiteDetailDialog *>(modal) != nullptr;
                title = modal->windowTitle();
                modal->close();
            }});
            service->clearRequests();
            static_cast<QPushButton *>(cards.at(i))->click();

            QVERIFY(isDetail);
            QCOMPARE(title, expected.at(i).second);
            const QString route = "GET sites/" + QString::number(expected.at(i).first);
            QVERIFY2(service->routes().contains(route), qPrintable(service->routes().join(", ")));
            // Opening a site redraws nothing.
            QVERIFY(!service->routes().contains("GET summary"));
        }
    }

    // Past what a layout can hold (QLAYOUTSIZE_MAX, some 7,600 cards) every card keeps its own
    // place, the list ends with the last card, and the last site can be scrolled to and opened.
    void manySites_data()
    {
        QTest::addColumn<int>("count");
        for (const int count : {7000, 8000, 10000, 50000})
            QTest::addRow("%d sites", count) << count;
    }

    void manySites()
    {
        QFETCH(int, count);
        QJsonArray sites;
        for (int i = 1; i <= count; ++i)
            sites.append(site(i, "Site " + QString::number(i)));
        service->reply("GET sites", 200, sitesBody(sites));
        service->reply("GET sites/" + QString::number(count), 200, R"({"site":{}})");
        std::unique_ptr<MainWindow> window(openWindow());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        RowList *list = sitesList(window.get());
        QCOMPARE(list->count(), count);
        QScrollArea *scrollArea = scrollAreaOf(list);
        QVERIFY(scrollArea);
        QScrollBar *bar = scrollArea->verticalScrollBar();

        // Scrolled from top to bottom: the cards near the view are each site's own, one under
        // the other, and the ones in view are shown.
        for (int step = 0; step <= 20; ++step) {
            bar->setValue(int(qint64(bar->maximum()) * step / 20));
            QCoreApplication::processEvents();
            QVERIFY(cardsInPlace(list, scrollArea->viewport()));
        }
        QCOMPARE(bar->value(), bar->maximum());
        QWidget *last = listWidgets(list).last();
        QCOMPARE(labelText(last, "siteName"), "Site " + QString::number(count));
        QCOMPARE(last->geometry().bottom() + 1, list->height());
        const QRect lastInView(last->mapTo(scrollArea->viewport(), QPoint(0, 0)), last->size());
        QVERIFY(scrollArea->viewport()->rect().contains(lastInView));

        // The last card opens its own site.
        QString title;
        ModalDriver modals({[&](QWidget *modal) {
            title = modal->windowTitle();
            modal->close();
        }});
        service->clearRequests();
        static_cast<QPushButton *>(last)->click();
        QCOMPARE(title, "Site " + QString::number(count));
        QVERIFY(service->routes().contains("GET sites/" + QString::number(count)));

        // A Refresh leaves the list where the operator scrolled it.
        const int scrolledTo = bar->maximum() / 3;
        bar->setValue(scrolledTo);
        findButton(window.get(), "Refresh")->click();
        settle();
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), scrolledTo);
        QVERIFY(cardsInPlace(list, scrollArea->viewport()));
    }

    // A Refresh pressed while a redraw waits runs to its end inside that wait; the outer redraw
    // then finishes with its own, later replies. Every list must hold one reply's rows, once.
    void nestedRefreshLastRepliesWin_data()
    {
        QTest::addColumn<QString>("slowRoute");
        QTest::addColumn<int>("kpiRound");
        QTest::addColumn<int>("sitesRound");
        QTest::addColumn<int>("alertsRound");
        // Round 1 of each route is the constructor's; rounds 2 and 3 are numbered in the order the
        // requests arrive. The slow request's reply comes last, and the outer redraw goes on from it.
        QTest::newRow("while fetching the summary") << "GET summary" << 2 << 3 << 3;
        QTest::newRow("while fetching the sites") << "GET sites" << 3 << 2 << 3;
        QTest::newRow("while fetching the alerts") << "GET alerts" << 3 << 3 << 2;
    }

    void nestedRefreshLastRepliesWin()
    {
        QFETCH(QString, slowRoute);
        QFETCH(int, kpiRound);
        QFETCH(int, sitesRound);
        QFETCH(int, alertsRound);

        // Every reply carries the number of its round, per route.
        FakeService rounds;
        ApiBaseOverride roundsBase(rounds.apiBase());
        QMap<QString, int> served;
        bool slowArmed = false;
        rounds.setHandler([&](const FakeRequest &request) {
            const int round = ++served[request.route];
            const QString tag = "round " + QString::number(round);
            FakeResponse response;
            if (request.route == "GET summary")
                response.body = compactJson({{"power_kw", round * 1000}});
            else if (request.route == "GET sites")
                response.body =
                    sitesBody({site(round * 10 + 1, tag + " a"), site(round * 10 + 2, tag + " b")});
            else if (request.route == "GET alerts")
                response.body = alertsBody(
                    {openAlert(round * 10 + 1, tag + " a"), openAlert(round * 10 + 2, tag + " b")});
            else
                response.body = "{}";
            if (slowArmed && request.route == slowRoute) {
                slowArmed = false;
                response.delayMs = 400;
            }
            return response;
        });

        std::unique_ptr<MainWindow> window(openWindow());
        QPushButton *refresh = findButton(window.get(), "Refresh");
        slowArmed = true;
        bool nestedRan = false;
        whenRequested(rounds, slowRoute, [&] {
            nestedRan = true;
            refresh->click();
        });
        refresh->click();
        QVERIFY(nestedRan);
        settle();

        const QString sitesTag = "round " + QString::number(sitesRound);
        const QString alertsTag = "round " + QString::number(alertsRound);
        QCOMPARE(liveKpi(window.get()), QString::number(kpiRound) + ".00 MW");
        QCOMPARE(siteNames(window.get()), (QStringList{sitesTag + " a", sitesTag + " b"}));
        QCOMPARE(alertSites(window.get()), (QStringList{alertsTag + " a", alertsTag + " b"}));
        QCOMPARE(kpiGrid(window.get())->count(), 6);
        // The alert list ends in exactly one stretch, and nothing drawn before survives.
        QCOMPARE(sitesList(window.get())->count(), 2);
        QCOMPARE(alertsList(window.get())->count(), 3);
        QVERIFY(endsInStretch(alertsList(window.get())));
        QCOMPARE(window->findChildren<QPushButton *>("cardbtn").size(), 2);
        QCOMPARE(window->findChildren<QPushButton *>("link").size(), 2);
    }

    // A redraw deletes the old rows of a list as it empties it, before it waits for the new
    // rows' reply, and shows the new rows laid out as soon as it returns.
    void oldRowsGoBeforeNewOnesAreBuilt()
    {
        service->reply("GET sites", 200, sitesBody({site(1, "Hay"), site(2, "Cobar")}));
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Hay"), openAlert(8, "Cobar")}));
        std::unique_ptr<MainWindow> window(openWindow());
        QList<QPointer<QWidget>> oldCards, oldRows;
        for (QWidget *card : listWidgets(sitesList(window.get())))
            oldCards.append(card);
        for (QWidget *row : listWidgets(alertsList(window.get())))
            oldRows.append(row);
        const auto allGone = [](const QList<QPointer<QWidget>> &widgets) {
            return std::all_of(widgets.cbegin(), widgets.cend(),
                               [](const QPointer<QWidget> &w) { return !w; });
        };

        service->reply("GET sites", 200, sitesBody({site(3, "Bourke")}), 100);
        service->reply("GET alerts", 200, alertsBody({openAlert(9, "Bourke")}), 100);
        bool cardsGoneWhileSitesWait = false;
        bool rowsGoneWhileAlertsWait = false;
        whenRequested(*service, "GET sites", [&] { cardsGoneWhileSitesWait = allGone(oldCards); });
        whenRequested(*service, "GET alerts", [&] { rowsGoneWhileAlertsWait = allGone(oldRows); });
        clickFromEventLoop(findButton(window.get(), "Refresh"));

        QVERIFY(cardsGoneWhileSitesWait);
        QVERIFY(rowsGoneWhileAlertsWait);
        QCOMPARE(siteNames(window.get()), QStringList{"Bourke"});
        QCOMPARE(alertSites(window.get()), QStringList{"Bourke"});
        QCoreApplication::processEvents(); // the layout requests a redraw posts
        for (QWidget *row : {listWidgets(sitesList(window.get())).first(),
                             listWidgets(alertsList(window.get())).first()}) {
            QVERIFY(row->parentWidget()->isVisible());
            QVERIFY(row->isVisible());
            QVERIFY(row->height() >= row->minimumSizeHint().height());
        }
    }

    // A redraw started from inside a row's own handler (its "Ack", or a site card whose detail
    // dialog waits for the site) leaves that row to deleteLater; the other old rows go at once.
    void rowOfRunningHandlerOutlivesRedraw_data()
    {
        QTest::addColumn<bool>("ack");
        QTest::newRow("Ack, redrawn by its own handler") << true;
        QTest::newRow("site card, Refresh while its dialog loads") << false;
    }

    void rowOfRunningHandlerOutlivesRedraw()
    {
        QFETCH(bool, ack);
        service->reply("GET sites", 200, sitesBody({site(1, "Hay"), site(2, "Cobar")}));
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Hay"), openAlert(8, "Cobar")}));
        service->reply("POST alerts/7/ack", 200, "{}");
        service->reply("GET sites/1", 200, R"({"site":{}})", 200);
        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> rows =
            ack ? listWidgets(alertsList(window.get())) : listWidgets(sitesList(window.get()));
        QPointer<QWidget> running = rows.at(0);
        QPointer<QWidget> other = rows.at(1);

        // Looked at while the redraw's last reply is awaited, still inside the row's handler.
        bool runningAliveInRedraw = false;
        bool otherGoneInRedraw = false;
        bool runningTakenOut = false;
        if (ack) {
            service->reply("GET alerts", 200, alertsBody({openAlert(8, "Cobar")}), 100);
            whenRequested(*service, "GET alerts", [&] {
                runningAliveInRedraw = running;
                otherGoneInRedraw = !other;
                runningTakenOut = alertsList(window.get())->indexOf(running) < 0;
            });
            clickFromEventLoop(ackButton(running));
        } else {
            whenRequested(*service, "GET sites/1", [&] {
                findButton(window.get(), "Refresh")->click();
                runningAliveInRedraw = running;
                otherGoneInRedraw = !other;
                runningTakenOut = sitesList(window.get())->indexOf(running) < 0;
            });
            ModalDriver modals({[](QWidget *modal) { modal->close(); }});
            clickFromEventLoop(static_cast<QPushButton *>(running.data()));
        }

        QVERIFY(runningAliveInRedraw);
        QVERIFY(otherGoneInRedraw);
        QVERIFY(runningTakenOut);
        settle();
        QVERIFY(!running);
        QCOMPARE(listWidgets(sitesList(window.get())).size(), 2);
        QCOMPARE(listWidgets(alertsList(window.get())).size(), ack ? 1 : 2);
    }

    // An "Ack" clicked while another "Ack" waits for its reply.
    void ackDuringAck()
    {
        service->reply("GET alerts", 200, alertsBody({openAlert(7, "Cobar"), openAlert(9, "Hay")}));
        service->reply("POST alerts/7/ack", 200, "{}", 400);
        service->reply("POST alerts/9/ack", 200, "{}");
        std::unique_ptr<MainWindow> window(openWindow());
        const QList<QWidget *> rows = listWidgets(alertsList(window.get()));
        QPointer<QPushButton> second = ackButton(rows.at(1));
        service->clearRequests();

        whenRequested(*service, "POST alerts/7/ack", [&] { second->click(); });
        ackButton(rows.at(0))->click();
        settle();

        QCOMPARE(service->routes(),
                 (QStringList{"POST alerts/7/ack", "POST alerts/9/ack", "GET summary", "GET sites",
                              "GET alerts", "GET summary", "GET sites", "GET alerts"}));
        QCOMPARE(alertSites(window.get()), (QStringList{"Cobar", "Hay"}));
        QCOMPARE(window->findChildren<QPushButton *>("link").size(), 2);
        QVERIFY(!second); // drawn over by the redraw
    }

    // Sign out, or close the window, while a redraw or an "Ack" waits for the service.
    void windowGoesDuringWait_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("slowRoute");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("logoutDelayMs");

        for (const QString trigger : {"Refresh", "Ack"}) {
            const QStringList slowRoutes = trigger == "Ack"
                                               ? QStringList{"POST alerts/7/ack", "GET summary", "GET alerts"}
                                               : QStringList{"GET summary", "GET sites", "GET alerts"};
            for (const QString &slowRoute : slowRoutes) {
                const QByteArray row = (trigger + ", slow " + slowRoute).toUtf8();
                QTest::addRow("%s, sign out", row.constData()) << trigger << slowRoute << "sign out" << 0;
                // The page's reply comes in while the logout still waits.
                QTest::addRow("%s, slower sign out", row.constData())
                    << trigger << slowRoute << "sign out" << 700;
                QTest::addRow("%s, close", row.constData()) << trigger << slowRoute << "close" << 0;
            }
        }
    }

    void windowGoesDuringWait()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, slowRoute);
        QFETCH(QString, action);
        QFETCH(int, logoutDelayMs);

        const QMap<QString, QByteArray> bodies{{"GET summary", "{}"},
                                               {"GET sites", sitesBody({site(1, "Hay")})},
                                               {"GET alerts", alertsBody({openAlert(7, "Cobar")})},
                                               {"POST alerts/7/ack", "{}"}};
        for (auto it = bodies.begin(); it != bodies.end(); ++it)
            service->reply(it.key(), 200, it.value());
        service->reply("POST auth/logout", 200, "{}", logoutDelayMs);
        QPointer<MainWindow> window = openWindow();
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton *start = trigger == "Ack" ? ackButton(listWidgets(alertsList(window)).first())
                                              : findButton(window, "Refresh");
        QPushButton *signOutButton = findButton(window, "Sign out");
        int requestsWhenDestroyed = -1;
        connect(window, &QObject::destroyed, this,
                [&] { requestsWhenDestroyed = service->requests().size(); });

        service->reply(slowRoute, 200, bodies.value(slowRoute), 300);
        whenRequested(*service, slowRoute, [&] {
            if (action == "sign out")
                signOutButton->click();
            else
                window->close();
        });
        start->click();
        settle();

        QVERIFY(!window);
        // A closed window lives on until its deferred deletion, which the next wait runs: the
        // request of that wait may reach the service just after. Nothing more may follow.
        QVERIFY(requestsWhenDestroyed > 0);
        QVERIFY2(service->requests().size() - requestsWhenDestroyed <= 1,
                 qPrintable(service->routes().join(", ")));
        QList<LoginWindow *> logins;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *login = dynamic_cast<LoginWindow *>(widget); login && login->isVisible())
                logins.append(login);
        }
        QCOMPARE(logins.size(), action == "sign out" ? 1 : 0);
    }

    // The detail dialog fetches the site while it is built, before it is modal.
    void siteCardWhileWindowGoes_data()
    {
        QTest::addColumn<bool>("signOut");
        QTest::addColumn<int>("logoutDelayMs");
        QTest::newRow("sign out") << true << 0;
        QTest::newRow("sign out answered after the site") << true << 700;
        QTest::newRow("close") << false << 0;
    }

    void siteCardWhileWindowGoes()
    {
        QFETCH(bool, signOut);
        QFETCH(int, logoutDelayMs);
        service->reply("GET sites", 200, sitesBody({site(1, "Hay")}));
        service->reply("GET sites/1", 200, R"({"site":{"location":"Hay"}})", 300);
        service->reply("POST auth/logout", 200, "{}", logoutDelayMs);
        QPointer<MainWindow> window = openWindow();
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton *signOutButton = findButton(window, "Sign out");
        auto *card = static_cast<QPushButton *>(listWidgets(sitesList(window)).first());

        ModalDriver modalWatch({}, [](QWidget *modal) { modal->close(); });
        whenRequested(*service, "GET sites/1", [&] {
            if (signOut)
                signOutButton->click();
            else
                window->close();
        });
        card->click();
        modalWatch.stop();
        settle();

        QVERIFY(!window);
        QCOMPARE(modalWatch.openedCount(), 0);
    }
};

QTEST_MAIN(FleetPageWaitsTest)
#include "tst_fleetpage_waits.moc"
