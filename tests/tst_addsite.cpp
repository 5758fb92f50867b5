/*
 * Tests the add-site dialog against a fake service. init gives each test a fresh service and
 * points the API base at it; cleanup restores the base and then drops the service. The tests cover
 * layout, how typed fields become the request body, how the reply decides success, an unreachable
 * service, repeated presses, closing while a request is pending, and whether the main window
 * redraws after a site is created. Clicking Create waits for the reply inside the click, so timers
 * started beforehand fire while the request is in flight.
 */
#include "addsitefixture.h"

#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "ui/addsitedialog.h"
#include "ui/mainwindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace AddSiteFixture;

class AddSiteTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    // Runs before every test function and every data row, so no scripted answer or recorded
    // request carries over.
    void init()
    {
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
    }

    void cleanup()
    {
        // Reverse of construction order: Api::baseUrl is restored before the service it pointed to
        // is destroyed.
        base.reset();
        service.reset();
    }

    void layoutTopToBottom()
    {
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Add site"));
        QCOMPARE(dialog.minimumWidth(), 400);
        QCOMPARE(dialog.maximumWidth(), 400);
        // created is false until a create succeeds.
        QVERIFY(!dialog.created);

        auto *layout = qobject_cast<QVBoxLayout *>(dialog.layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(24, 24, 24, 24));
        KORVEX_REQUIRE_CHILD(heading, QLabel, &dialog, QStringLiteral("heading"));
        QCOMPARE(heading->text(), QStringLiteral("<b style='font-size:18px'>Add a site</b>"));
        KORVEX_REQUIRE_CHILD(row, QHBoxLayout, &dialog, QStringLiteral("buttonRow"));
        // Top to bottom: the heading, the four fields, the two message lines, the buttons.
        const QList<QObject *> order = {heading,
                                        field(&dialog, "nameField"),
                                        field(&dialog, "locationField"),
                                        field(&dialog, "dcField"),
                                        field(&dialog, "batteryField"),
                                        label(&dialog, "errorLine"),
                                        label(&dialog, "resultLine"),
                                        row};
        QCOMPARE(itemsInOrder(layout), order);

        QCOMPARE(field(&dialog, "nameField")->placeholderText(), QStringLiteral("Site name"));
        QCOMPARE(field(&dialog, "locationField")->placeholderText(), QStringLiteral("Location"));
        QCOMPARE(field(&dialog, "dcField")->placeholderText(), QStringLiteral("Solar DC (kW)"));
        QCOMPARE(field(&dialog, "batteryField")->placeholderText(), QStringLiteral("Battery (kWh)"));

        QLabel *error = label(&dialog, "errorLine");
        QVERIFY(error->text().isEmpty());
        QCOMPARE(error->styleSheet(), QStringLiteral("color:#FF6B6B;font-size:12px;"));
        QLabel *result = label(&dialog, "resultLine");
        QVERIFY(result->text().isEmpty());
        QVERIFY(result->wordWrap());
        QCOMPARE(result->textFormat(), Qt::PlainText);
        QCOMPARE(result->styleSheet(), QStringLiteral("color:#A8FF60;font-family:monospace;font-size:11px;"));

        // Cancel on the left, Create on the right, a stretch between them.
        QCOMPARE(itemsInOrder(row),
                 (QList<QObject *>{cancelButton(&dialog), nullptr, createButton(&dialog)}));
        QVERIFY(row->itemAt(1)->spacerItem());
        QCOMPARE(cancelButton(&dialog)->objectName(), QStringLiteral("ghost"));
        QCOMPARE(createButton(&dialog)->text(), QStringLiteral("Create site"));
    }

    void takesOverTheTopLevelStyleSheet()
    {
        // The dialog's parent is a nested child, so the checked sheet has to come from the
        // top-level window and not from the direct parent.
        QWidget window;
        const QString sheet = QStringLiteral("QPushButton#primary { color: #062012; }");
        window.setStyleSheet(sheet);
        auto *inner = new QWidget(&window);
        AddSiteDialog dialog(inner);
        REQUIRE_SITE_FORM(&dialog);
        QCOMPARE(dialog.styleSheet(), sheet);
    }

    void blankNameSendsNothing_data()
    {
        QTest::addColumn<QString>("name");
        // Whitespace-only names count as blank, just like an empty one.
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("    ");
        QTest::newRow("tabs and newline") << QStringLiteral("\t \n ");
    }

    void blankNameSendsNothing()
    {
        QFETCH(QString, name);
        // A success is scripted so that any stray request would be answered and show up in
        // requests().
        service->reply(createRoute, 200, created("t", "u"));
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        fill(&dialog, name, QStringLiteral("Porto"), QStringLiteral("2500"), QStringLiteral("1000"));
        createButton(&dialog)->click();
        QCOMPARE(label(&dialog, "errorLine")->text(), QStringLiteral("Site name required."));
        QVERIFY(label(&dialog, "resultLine")->text().isEmpty());
        QVERIFY(!dialog.created);
        // The button keeps its Create label, which shows that no request was started.
        QCOMPARE(createButton(&dialog)->text(), QStringLiteral("Create site"));
        QTest::qWait(50); // a stray request would have reached the service by now
        QVERIFY(service->requests().isEmpty());
    }

    void requestCarriesTheFields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("dc");
        QTest::addColumn<QString>("battery");
        QTest::addColumn<QString>("sentName");
        QTest::addColumn<QString>("sentLocation");
        QTest::addColumn<double>("sentDc");
        QTest::addColumn<double>("sentBattery");

        // Trimmed text that parses as a plain number with a decimal point is sent as that number;
        // a comma, a unit, grouping or an empty field gives 0 and not an error.
        QTest::newRow("trimmed name and location") << "  Alpha Ridge \t"
                                                   << "  Porto, PT  "
                                                   << "2500"
                                                   << "1200"
                                                   << "Alpha Ridge"
                                                   << "Porto, PT" << 2500.0 << 1200.0;
        QTest::newRow("decimal point") << "Beta"
                                       << ""
                                       << "2.5"
                                       << "0.75"
                                       << "Beta"
                                       << "" << 2.5 << 0.75;
        QTest::newRow("decimal comma is not a number") << "Gamma"
                                                       << "Lyon"
                                                       << "2,5"
                                                       << "1,5"
                                                       << "Gamma"
                                                       << "Lyon" << 0.0 << 0.0;
        QTest::newRow("unit after the number") << "Delta"
                                               << "Oslo"
                                               << "12 kW"
                                               << "40 kWh"
                                               << "Delta"
                                               << "Oslo" << 0.0 << 0.0;
        QTest::newRow("empty battery") << "Epsilon"
                                       << "Rome"
                                       << "800"
                                       << ""
                                       << "Epsilon"
                                       << "Rome" << 800.0 << 0.0;
        QTest::newRow("spaces around the numbers") << "Zeta"
                                                   << "Faro"
                                                   << " 300 "
                                                   << "\t150\t"
                                                   << "Zeta"
                                                   << "Faro" << 300.0 << 150.0;
        QTest::newRow("negative and zero pass unchanged") << "Eta"
                                                          << ""
                                                          << "-5"
                                                          << "0"
                                                          << "Eta"
                                                          << "" << -5.0 << 0.0;
        QTest::newRow("grouped thousands are not a number") << "Theta"
                                                            << ""
                                                            << "1,000"
                                                            << "1 000"
                                                            << "Theta"
                                                            << "" << 0.0 << 0.0;
    }

    void requestCarriesTheFields()
    {
        QFETCH(QString, name);
        QFETCH(QString, location);
        QFETCH(QString, dc);
        QFETCH(QString, battery);
        QFETCH(QString, sentName);
        QFETCH(QString, sentLocation);
        QFETCH(double, sentDc);
        QFETCH(double, sentBattery);

        service->reply(createRoute, 200, created("t", "u"));
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        fill(&dialog, name, location, dc, battery);
        createButton(&dialog)->click();

        // The reply has already been handled when click returns, so the request is recorded by
        // now.
        QCOMPARE(service->routes(), QStringList{createRoute});
        const QJsonObject body = sentBody(*service);
        QCOMPARE(body.value(QStringLiteral("name")).toString(), sentName);
        QCOMPARE(body.value(QStringLiteral("location")).toString(), sentLocation);
        // An empty location is still sent as a string, not as null.
        QCOMPARE(body.value(QStringLiteral("location")).type(), QJsonValue::String);
        QCOMPARE(body.value(QStringLiteral("kind")).toString(), QStringLiteral("Solar + BESS"));
        // Capacities travel as JSON numbers, never as the typed text.
        QCOMPARE(body.value(QStringLiteral("dc_kw")).type(), QJsonValue::Double);
        QCOMPARE(body.value(QStringLiteral("bess_kwh")).type(), QJsonValue::Double);
        QCOMPARE(body.value(QStringLiteral("dc_kw")).toDouble(), sentDc);
        QCOMPARE(body.value(QStringLiteral("bess_kwh")).toDouble(), sentBattery);
    }

    void replyDecidesSuccess_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("result");

        QTest::newRow("token and url")
            << created("tk_7f3a", "https://svc.example/api/ingest/12") << true
            << "Token: tk_7f3a\nPOST readings to https://svc.example/api/ingest/12";
        // Only ok equal to JSON true inside an object counts as success; a missing token or
        // ingest_url shows up as empty text.
        QTest::newRow("ok without token or url")
            << QByteArray(R"({"ok":true})") << true << "Token: \nPOST readings to ";
        QTest::newRow("markup shown verbatim")
            << created("<b>tk</b>", "<i>u</i>") << true << "Token: <b>tk</b>\nPOST readings to <i>u</i>";
        // 1 and "true" both fail, so ok has to be the boolean itself.
        QTest::newRow("ok is the number 1") << created("t", "u").replace("true", "1") << false << "";
        QTest::newRow("ok is the string true")
            << QByteArray(R"({"ok":"true","token":"t","ingest_url":"u"})") << false << "";
        QTest::newRow("ok false") << QByteArray(R"({"ok":false,"token":"t"})") << false << "";
        QTest::newRow("ok missing") << QByteArray(R"({"token":"t","ingest_url":"u"})") << false << "";
        QTest::newRow("not an object") << QByteArray(R"([{"ok":true}])") << false << "";
        QTest::newRow("not JSON") << QByteArray("<html>ok</html>") << false << "";
    }

    void replyDecidesSuccess()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, success);
        QFETCH(QString, result);

        service->reply(createRoute, 200, reply);
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        fill(&dialog, QStringLiteral("Alpha"));
        createButton(&dialog)->click();

        QCOMPARE(service->routes(), QStringList{createRoute});
        QCOMPARE(dialog.created, success);
        QCOMPARE(label(&dialog, "resultLine")->text(), result);
        QCOMPARE(label(&dialog, "errorLine")->text(),
                 success ? QString() : QStringLiteral("Could not create site."));
        QCOMPARE(createButton(&dialog)->text(),
                 success ? QStringLiteral("Done") : QStringLiteral("Create site"));
    }

    void unreachableServiceFails()
    {
        // Overrides init's base for this test only; its destructor puts the fake service's base
        // back before cleanup runs.
        ApiBaseOverride closed(FakeService::closedOrigin() + QStringLiteral("/api/tessary"));
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        fill(&dialog, QStringLiteral("Alpha"));
        createButton(&dialog)->click();
        QCOMPARE(label(&dialog, "errorLine")->text(), QStringLiteral("Could not create site."));
        QVERIFY(!dialog.created);
        QCOMPARE(createButton(&dialog)->text(), QStringLiteral("Create site"));
    }

    void doneAcceptsAndSendsNothing()
    {
        service->reply(createRoute, 200, created("t", "u"));
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        // Shown so the test can check that Done hides it.
        dialog.show();
        fill(&dialog, QStringLiteral("Alpha"));
        createButton(&dialog)->click();
        QCOMPARE(createButton(&dialog)->text(), QStringLiteral("Done"));
        QVERIFY(dialog.isVisible());

        // The same button now reads Done; pressing it accepts the dialog and sends nothing.
        createButton(&dialog)->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QTest::qWait(50);
        QCOMPARE(service->routes(), QStringList{createRoute});
    }

    void retryAfterFailureSendsTheNewFields()
    {
        // Two queued one-shot answers: the first press gets the refusal and the retry gets the
        // success.
        service->replyOnce(createRoute, answer(R"({"ok":false})"));
        service->replyOnce(createRoute, answer(created("t2", "u2")));
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        fill(&dialog, QStringLiteral("Alpha"), QStringLiteral("Porto"), QStringLiteral("100"));
        createButton(&dialog)->click();
        QCOMPARE(label(&dialog, "errorLine")->text(), QStringLiteral("Could not create site."));
        QVERIFY(!dialog.created);

        field(&dialog, "dcField")->setText(QStringLiteral("250"));
        createButton(&dialog)->click();
        QCOMPARE(service->routes(), (QStringList{createRoute, createRoute}));
        QCOMPARE(sentBody(*service, 1).value(QStringLiteral("dc_kw")).toDouble(), 250.0);
        QVERIFY(dialog.created);
        QCOMPARE(label(&dialog, "resultLine")->text(), QStringLiteral("Token: t2\nPOST readings to u2"));
        // The earlier message is never cleared.
        QCOMPARE(label(&dialog, "errorLine")->text(), QStringLiteral("Could not create site."));
    }

    void twoPressesBeforeSuccessSendTwoRequests()
    {
        // The first reply is held for 400 ms and the second is not delayed; the timer at 100 ms
        // presses again while the first press is still waiting.
        service->replyOnce(createRoute, answer(created("first", "u1"), 400));
        service->replyOnce(createRoute, answer(created("second", "u2")));
        AddSiteDialog dialog;
        REQUIRE_SITE_FORM(&dialog);
        dialog.show();
        fill(&dialog, QStringLiteral("Alpha"));
        QPushButton *create = createButton(&dialog);
        QTimer::singleShot(100, create, [create] { create->click(); });
        create->click();

        QCOMPARE(service->routes(), (QStringList{createRoute, createRoute}));
        QVERIFY(dialog.created);
        // The second press finished first, inside the first one's wait.
        QCOMPARE(label(&dialog, "resultLine")->text(), QStringLiteral("Token: first\nPOST readings to u1"));
        QCOMPARE(create->text(), QStringLiteral("Done"));

        // The button now reads Done: pressing it closes the dialog and sends nothing more, so the
        // count stays at two.
        create->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QTest::qWait(50);
        QCOMPARE(service->routes().size(), 2);
    }

    void closedDuringTheWait_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("rejected") << false;
        QTest::newRow("destroyed") << true;
    }

    void closedDuringTheWait()
    {
        QFETCH(bool, destroy);
        // The 300 ms delay keeps the request pending when the timer at 100 ms closes or deletes
        // the dialog.
        service->reply(createRoute, 200, created("t", "u"), 300);
        // A QPointer, so the destroyed row can check that the dialog is gone without touching
        // freed memory.
        QPointer<AddSiteDialog> dialog = new AddSiteDialog;
        REQUIRE_SITE_FORM(dialog);
        dialog->show();
        fill(dialog, QStringLiteral("Alpha"));
        // The timer has the test object as its context, so it still fires once the dialog is
        // waiting inside the click.
        QTimer::singleShot(100, this, [dialog, destroy] {
            if (destroy)
                dialog->deleteLater();
            else
                QTest::keyClick(dialog, Qt::Key_Escape);
        });
        createButton(dialog)->click();

        // In both rows the request went out before the dialog closed or was deleted.
        QCOMPARE(service->routes(), QStringList{createRoute});
        if (destroy) {
            QVERIFY(dialog.isNull());
            return;
        }
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        // The site exists all the same, so the opener must still learn of it.
        QVERIFY(dialog->created);
        QCOMPARE(label(dialog, "resultLine")->text(), QStringLiteral("Token: t\nPOST readings to u"));
        delete dialog;
    }

    void openerRedrawsFleetWhenCreated_data()
    {
        QTest::addColumn<QByteArray>("reply"); // empty: "Create site" is never pressed
        QTest::addColumn<QString>("close");    // "Cancel", "Done", "Escape", or "Escape during wait"
        QTest::addColumn<bool>("redraw");

        QTest::newRow("created, then Cancel") << created("t", "u") << "Cancel" << true;
        QTest::newRow("created, then Done") << created("t", "u") << "Done" << true;
        QTest::newRow("created, then Escape") << created("t", "u") << "Escape" << true;
        QTest::newRow("Escape during a create that succeeds")
            << created("t", "u") << "Escape during wait" << true;
        QTest::newRow("refused, then Cancel") << QByteArray(R"({"ok":false})") << "Cancel" << false;
        QTest::newRow("nothing pressed, Cancel") << QByteArray() << "Cancel" << false;
        QTest::newRow("nothing pressed, Escape") << QByteArray() << "Escape" << false;
    }

    void openerRedrawsFleetWhenCreated()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, close);
        QFETCH(bool, redraw);

        const bool closeDuringWait = close == QLatin1String("Escape during wait");
        // Rows with an empty reply script nothing. The during-wait row delays its reply 300 ms, so
        // the Escape at 100 ms lands while the request is pending.
        if (!reply.isEmpty())
            service->reply(createRoute, 200, reply, closeDuringWait ? 300 : 0);
        MainWindow window;
        window.show();
        // Drops whatever the window requested while opening, so a GET summary seen below can only
        // come from a redraw.
        service->clearRequests();

        QWidget *dialogParent = nullptr;
        bool answered = false;
        // A single scripted answer handles the add-site dialog and closes any other modal widget;
        // modal widgets opened later get the default dismissal.
        ModalDriver modals({[&](QWidget *modal) {
            auto *dialog = dynamic_cast<AddSiteDialog *>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            if (!hasSiteForm(dialog)) {
                modal->close();
                // QFAIL returns only from this lambda, not from the test; closing the dialog first
                // lets the click on Add site return.
                QFAIL("the dialog lacks a part of its form");
            }
            answered = true;
            dialogParent = dialog->parentWidget();
            fill(dialog, QStringLiteral("Alpha"));
            // Queued before the create press, so the Escape fires inside that press's wait for the
            // reply.
            if (closeDuringWait)
                QTimer::singleShot(100, dialog, [dialog] { QTest::keyClick(dialog, Qt::Key_Escape); });
            if (!reply.isEmpty())
                createButton(dialog)->click();
            if (close == QLatin1String("Cancel"))
                cancelButton(dialog)->click();
            else if (close == QLatin1String("Done"))
                createButton(dialog)->click();
            else if (close == QLatin1String("Escape"))
                QTest::keyClick(dialog, Qt::Key_Escape);
        }});
        KORVEX_REQUIRE_BUTTON(addSite, &window, QStringLiteral("+ Add site"));
        // The click runs the dialog's modal loop, where the driver answers it, and returns once
        // the dialog has closed.
        addSite->click();
        QVERIFY(answered);
        QCOMPARE(dialogParent, &window);
        // Checks that the dialog closed and that no other modal widget stayed open.
        QVERIFY(!QApplication::activeModalWidget());

        const QStringList routes = service->routes();
        const QStringList expectedStart = reply.isEmpty() ? QStringList() : QStringList{createRoute};
        // When a reply is scripted, the create request comes first; any redraw requests follow it.
        QCOMPARE(routes.mid(0, expectedStart.size()), expectedStart);
        // At most one create request: closing the dialog never sends it again.
        QCOMPARE(routes.count(createRoute), expectedStart.size());
        // A Fleet redraw starts with the fleet summary.
        QCOMPARE(routes.contains(QStringLiteral("GET summary")), redraw);
    }

  private:
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiBaseOverride> base;
};

QTEST_MAIN(AddSiteTest)
#include "tst_addsite.moc"
