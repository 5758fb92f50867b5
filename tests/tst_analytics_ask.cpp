// The Analytics page's visits and questions: what each visit asks, redraws, a window gone
// during a wait, and the question and answer.
#include "analyticspage.h"

#include <QApplication>
#include <QGridLayout>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <optional>

using namespace AnalyticsPage;

// These tests cover what each visit and Refresh requests and in what order, how the page behaves
// when the window goes away during a wait, and how the question box sends questions and shows
// answers.
class AnalyticsAskTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void cleanup()
    {
        // Sign-out leaves a sign-in window behind, and a failed check may leave a main window.
        deleteConsoleWindows();
    }

    // Requests made while the window is being built are cleared first. Only the first visit to
    // Analytics sends analytics and then insights. Going to Fleet and back adds nothing, so the
    // list of routes is unchanged.
    void firstVisitOnlyAsksAnalyticsThenInsights()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        MainWindow window;
        service.clearRequests();

        click(window, QStringLiteral("Analytics"));
        QCOMPARE(service.routes(), (QStringList{"GET analytics", "GET ai/insights"}));

        click(window, QStringLiteral("Fleet"));
        click(window, QStringLiteral("Analytics"));
        QCOMPARE(service.routes(), (QStringList{"GET analytics", "GET ai/insights"}));
    }

    // A Refresh on Analytics asks for the fleet's three routes first, then analytics, then
    // insights, in exactly that order.
    void refreshAfterVisitRedrawsFleetThenAnalytics()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        MainWindow window;
        click(window, QStringLiteral("Analytics"));
        service.clearRequests();

        click(window, QStringLiteral("Refresh"));
        QCOMPARE(service.routes(),
                 (QStringList{"GET summary", "GET sites", "GET alerts", "GET analytics", "GET ai/insights"}));
    }

    void insightsStayUntilTheirReplyIsIn()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("GET analytics"), 200, fullAnalytics);
        MainWindow window;

        // Between the two waits the figures are new and the insights are still the old ones.
        QString avgPr, summary, badge;
        int rows = -1;
        // The handler records what the page shows at the moment insights are requested. At that
        // point the figures (Avg PR "0.82", one row) are already new, while the summary is still
        // the placeholder and the badge is empty.
        service.setHandler([&](const FakeRequest &request) {
            if (request.route == QLatin1String("GET ai/insights")) {
                avgPr = kpiWithCaption(window, QStringLiteral("Avg PR")).value;
                rows = siteRows(window).size();
                summary = labelNamed(window, QStringLiteral("insightsSummary"))->text();
                badge = labelNamed(window, QStringLiteral("insightsSource"))->text();
            }
            return answer(R"({"source": "tuvo", "summary": "Fine."})");
        });
        click(window, QStringLiteral("Analytics"));

        QCOMPARE(avgPr, QStringLiteral("0.82"));
        QCOMPARE(rows, 1);
        QCOMPARE(summary, QStringLiteral("Analysing your fleet…"));
        QCOMPARE(badge, QString());
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), QStringLiteral("Fine."));
    }

    // Here a Refresh starts while the first analytics reply is still pending. The page must finish
    // showing the replies that arrive last, not the ones that were requested last.
    void refreshDuringWaitEndsWithLastReplies()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        MainWindow window;

        int analyticsAsked = 0;
        int insightsAsked = 0;
        service.setHandler([&](const FakeRequest &request) {
            if (request.route == QLatin1String("GET analytics")) {
                if (++analyticsAsked == 1) {
                    // Refresh pressed while the first reply is still on its way.
                    QTimer::singleShot(0, &window, [&window] { click(window, QStringLiteral("Refresh")); });
                    // This delayed first reply arrives after the nested pass has drawn. It is what
                    // the page ends on: 0.71 and one row "Outer", with its insights "Outer" and
                    // the single suggestion "o1".
                    return answer(R"({"avg_pr": 0.71, "sites": [{"name": "Outer"}]})", 300);
                }
                return answer(R"({"avg_pr": 0.92, "sites": [{"name": "Inner A"}, {"name": "Inner B"}]})");
            }
            if (request.route == QLatin1String("GET ai/insights")) {
                if (++insightsAsked == 1)
                    return answer(R"({"summary": "Inner", "suggestions": ["i1", "i2", "i3"]})");
                return answer(R"({"summary": "Outer", "suggestions": ["o1"]})");
            }
            return answer("{}");
        });
        click(window, QStringLiteral("Analytics"));

        QCOMPARE(analyticsRoutes(service),
                 (QStringList{"GET analytics", "GET analytics", "GET ai/insights", "GET ai/insights"}));
        // Still six tiles after two passes, so the nested draw did not add a second set.
        QCOMPARE(shownKpis(window).size(), 6);
        QCOMPARE(kpiWithCaption(window, QStringLiteral("Avg PR")).value, QStringLiteral("0.71"));
        const QList<QWidget *> rows = siteRows(window);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first()->findChild<QLabel *>(QStringLiteral("siteName"))->text(),
                 QStringLiteral("Outer"));
        // The list count is 1, not 3: the Inner rows are removed, not kept beside Outer.
        QCOMPARE(perSiteList(window)->count(), 1);
        QCOMPARE(labelNamed(window, QStringLiteral("insightsSummary"))->text(), QStringLiteral("Outer"));
        const QList<QLabel *> suggestions = suggestionLabels(window);
        QCOMPARE(suggestions.size(), 1);
        QCOMPARE(suggestions.first()->text(), marker + "o1");
    }

    // Each of the three routes is combined with each of three ways the window goes away, giving
    // nine rows.
    void windowGoneDuringWait_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<Gone>("gone");

        const QStringList routes = {"GET analytics", "GET ai/insights", "POST ai/ask"};
        for (const QString &route : routes) {
            QTest::newRow(qPrintable(route + " / closed")) << route << Gone::Close;
            QTest::newRow(qPrintable(route + " / deleted")) << route << Gone::Delete;
            QTest::newRow(qPrintable(route + " / signed out")) << route << Gone::SignOut;
        }
    }

    void windowGoneDuringWait()
    {
        QFETCH(QString, route);
        QFETCH(Gone, gone);

        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("POST auth/logout"), 200, "{}");
        // The routes not under test get fixed replies, so only the route under test goes through
        // the handler below.
        if (route != QLatin1String("GET analytics"))
            service.reply(QStringLiteral("GET analytics"), 200, fullAnalytics);
        if (route != QLatin1String("GET ai/insights"))
            service.reply(QStringLiteral("GET ai/insights"), 200, R"({"source": "tuvo"})");

        QPointer<MainWindow> window = new MainWindow;
        // With WA_DeleteOnClose, closing the window deletes it. The QPointer then turns null in
        // the close rows too.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        // For the ask route, the page is opened and a question typed first, so that the Ask click
        // sends a request.
        if (route == QLatin1String("POST ai/ask")) {
            click(*window, QStringLiteral("Analytics"));
            questionEdit(*window)->setText(QStringLiteral("Which site lags?"));
        }

        bool goneBeforeReply = false;
        service.setHandler([&](const FakeRequest &request) {
            if (request.route == route) {
                // The window is removed from a zero-timer, so it goes while the request is still
                // waiting for its reply.
                QTimer::singleShot(0, &service, [&] {
                    switch (gone) {
                    case Gone::Close:
                        window->close();
                        break;
                    case Gone::Delete:
                        delete window;
                        break;
                    case Gone::SignOut:
                        click(*window, QStringLiteral("Sign out"));
                        break;
                    }
                });
                // This second timer records, while the reply is still pending, whether the window
                // is already gone.
                QTimer::singleShot(150, &service, [&] { goneBeforeReply = window.isNull(); });
            }
            return answer(R"({"answer": "Karoo North", "avg_pr": 0.5})", 300);
        });

        click(*window,
              route == QLatin1String("POST ai/ask") ? QStringLiteral("Ask") : QStringLiteral("Analytics"));

        QVERIFY(goneBeforeReply);
        QVERIFY(window.isNull());
        // Nothing more was asked for the window that is gone (signing out asks only for the logout).
        const QStringList routes = service.routes();
        // Only the routes after the last request for the route under test are kept. For example,
        // with "GET analytics" deleted, no "GET ai/insights" may follow.
        const QStringList afterwards = routes.mid(routes.lastIndexOf(route) + 1);
        QCOMPARE(afterwards, gone == Gone::SignOut ? QStringList{"POST auth/logout"} : QStringList());
    }

    // The window is deleted from a zero-timer that fires inside the Ask click, before any request
    // goes out. The page must see that the window is gone and send nothing.
    void windowGoneWhileThinkingIsPainted()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("POST ai/ask"), 200, R"({"answer": "Karoo North"})");
        QPointer<MainWindow> window = new MainWindow;
        window->show();
        questionEdit(*window)->setText(QStringLiteral("Which site lags?"));

        QTimer::singleShot(0, &service, [&] { delete window; });
        click(*window, QStringLiteral("Ask"));

        QVERIFY(window.isNull());
        QVERIFY(askRequests(service).isEmpty());
    }

    // These questions are empty or made only of spaces and tabs.
    void blankQuestionSendsNothing_data()
    {
        QTest::addColumn<QString>("question");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << "    ";
        QTest::newRow("tabs and spaces") << " \t  \t";
    }

    // A real question is answered first. A blank one must then send nothing and leave that answer
    // as it is: there is still one request and the same text.
    void blankQuestionSendsNothing()
    {
        QFETCH(QString, question);
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.reply(askRoute, 200, R"({"answer": "Karoo North lags."})");
        page.ask();
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));

        questionEdit(page.window)->setText(question);
        page.ask();

        QCOMPARE(askRequests(page.service).size(), 1);
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));
    }

    // The question is sent trimmed both times, while the edit keeps what was typed, spaces and tab
    // included.
    void questionIsTrimmedAndKept()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.reply(askRoute, 200, R"({"answer": "About 12 MWh."})");
        const QString typed = QStringLiteral("  How much energy today? \t");
        questionEdit(page.window)->setText(typed);

        page.ask();
        page.ask();

        const QList<FakeRequest> asked = askRequests(page.service);
        QCOMPARE(asked.size(), 2);
        for (const FakeRequest &request : asked)
            QCOMPARE(questionSent(request), QStringLiteral("How much energy today?"));
        QCOMPARE(questionEdit(page.window)->text(), typed);
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("About 12 MWh."));
    }

    void thinkingWhileWaiting()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        QString whileWaiting;
        // Reading the label inside the handler catches the text shown while the request is still
        // outstanding.
        page.service.setHandler([&](const FakeRequest &) {
            whileWaiting = page.answerLabel()->text();
            return answer(R"({"answer": "Karoo North lags."})", 50);
        });

        page.ask();

        QCOMPARE(whileWaiting, QStringLiteral("Thinking…"));
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));
    }

    // Only a string "answer" in an object is shown, word for word and even when empty. A number, a
    // missing key, a non-object, a 500 without a body and no connection all show the unavailable
    // text.
    void answerShown_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");

        QTest::newRow("a sentence") << true << 200 << QByteArray(R"({"answer": "Karoo North lags by 4 %."})")
                                    << "Karoo North lags by 4 %.";
        QTest::newRow("markup stays text")
            << true << 200 << QByteArray(R"({"answer": "<b>x</b> &amp; y"})") << "<b>x</b> &amp; y";
        QTest::newRow("empty answer") << true << 200 << QByteArray(R"({"answer": ""})") << "";
        QTest::newRow("a number") << true << 200 << QByteArray(R"({"answer": 42})") << unavailable;
        QTest::newRow("no answer") << true << 200 << QByteArray("{}") << unavailable;
        QTest::newRow("not an object") << true << 200 << QByteArray(R"(["answer"])") << unavailable;
        QTest::newRow("error without a body") << true << 500 << QByteArray() << unavailable;
        QTest::newRow("no connection") << false << 0 << QByteArray() << unavailable;
    }

    void answerShown()
    {
        QFETCH(bool, reachable);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        // The one-time earlier answer proves that each row replaces a shown answer, even with an
        // empty string.
        page.service.replyOnce(askRoute, answer(R"({"answer": "Earlier answer."})"));
        page.service.reply(askRoute, status, body);
        page.ask();
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Earlier answer."));

        ApiBaseOverride unreachable(reachable ? page.service.apiBase()
                                              : FakeService::closedOrigin() + QStringLiteral("/api/tessary"));
        page.ask();

        QCOMPARE(page.answerLabel()->text(), shown);
        QCOMPARE(page.answerLabel()->textFormat(), Qt::PlainText);
        // With no connection, the second request never reaches the service, so only the first is
        // counted.
        QCOMPARE(askRequests(page.service).size(), reachable ? 2 : 1);
    }

    // A second Ask is started from inside the first wait. Both requests see "Thinking…". The label
    // ends with "First answer." because the delayed outer reply arrives after the inner one.
    void nestedClicksEndWithFirstAnswer()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        QStringList shownWhenAsked;
        page.service.setHandler([&](const FakeRequest &) {
            shownWhenAsked.append(page.answerLabel()->text());
            if (shownWhenAsked.size() == 1) {
                // Second click while the first answer is still on its way.
                QTimer::singleShot(0, &page.window, [&page] { page.ask(); });
                return answer(R"({"answer": "First answer."})", 300);
            }
            return answer(R"({"answer": "Second answer."})");
        });

        page.ask();

        QCOMPARE(askRequests(page.service).size(), 2);
        QCOMPARE(shownWhenAsked, (QStringList{"Thinking…", "Thinking…"}));
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("First answer."));
    }

    // Return and Enter in the question edit send nothing, so only the Ask button asks. The 50 ms
    // wait gives any queued request time to appear.
    void enterSendsNothing()
    {
        FakeService service;
        ApiBaseOverride base(service.apiBase());
        service.reply(QStringLiteral("POST ai/ask"), 200, R"({"answer": "Karoo North lags."})");
        MainWindow window;
        window.show();
        click(window, QStringLiteral("Analytics"));
        QLineEdit *edit = questionEdit(window);
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("Which site lags?"));
        QCOMPARE(edit->text(), QStringLiteral("Which site lags?"));

        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Enter);
        QTest::qWait(50);

        QVERIFY(askRequests(service).isEmpty());
        QCOMPARE(labelNamed(window, QStringLiteral("answerLabel"))->text(), QString());
    }

    // A Refresh after an answer ends with the insights request, and it leaves both the typed
    // question and the shown answer as they were.
    void redrawKeepsQuestionAndAnswer()
    {
        QuestionTyped page;
        REQUIRE_QUESTION_TYPED(page);
        page.service.reply(askRoute, 200, R"({"answer": "Karoo North lags."})");
        page.ask();

        click(page.window, QStringLiteral("Refresh"));

        QCOMPARE(page.service.routes().last(), QStringLiteral("GET ai/insights"));
        QCOMPARE(questionEdit(page.window)->text(), typedQuestion);
        QCOMPARE(page.answerLabel()->text(), QStringLiteral("Karoo North lags."));
    }
};

// This builds the application and runs every private slot of AnalyticsAskTest.
QTEST_MAIN(AnalyticsAskTest)
#include "tst_analytics_ask.moc"
