/*
 * Exercises the main window against a fake service: the requests it makes on opening, tab
 * switching and how the style sheet repaints the tabs, loading analytics only once, refresh, the
 * organisation label, sign-out and its interruptions, and closing or signing out while one of the
 * window's handlers waits for a reply. init answers every route a newly opened window uses, and
 * single tests replace or delay one route. A window that the code under test must delete is
 * released into a QPointer with WA_DeleteOnClose so its deletion can be observed; otherwise a
 * unique_ptr owns it. Scans of top-level widgets find the sign-in and main windows the code
 * creates.
 */
#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "app/theme.h"
#include "ui/addsitedialog.h"
#include "ui/loginwindow.h"
#include "ui/mainwindow.h"
#include "ui/sitedetaildialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Only visible sign-in windows count, so a hidden one waiting for deletion is ignored.
QList<LoginWindow *> visibleLoginWindows()
{
    QList<LoginWindow *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *login = dynamic_cast<LoginWindow *>(widget); login && login->isVisible())
            windows.append(login);
    }
    return windows;
}

// The colour a pill-shaped tab is painted with just inside its top edge, at its middle.
QColor tabFill(QPushButton *tab)
{
    // Renders the tab off-screen and samples the middle column three pixels below the top. For a
    // tab 100 wide that is pixel (50, 3). The colour depends on the style sheet set in
    // initTestCase.
    return tab->grab().toImage().pixelColor(tab->width() / 2, 3);
}

// Records, when the watched window gets its close event, how many sign-in windows are visible.
class CloseWatcher : public QObject
{
  public:
    bool closed = false;
    int loginWindowsAtClose = 0;
    // Set only by windowGoesWhileAHandlerWaits, to take a snapshot of the modal count at the
    // moment of closing.
    std::function<void()> atClose; // runs as the close event arrives

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            closed = true;
            loginWindowsAtClose = visibleLoginWindows().size();
            if (atClose)
                atClose();
        }
        return QObject::eventFilter(watched, event);
    }
};

QList<MainWindow *> mainWindows()
{
    QList<MainWindow *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *main = dynamic_cast<MainWindow *>(widget))
            windows.append(main);
    }
    return windows;
}

// Expected route lists; QStringList comparison is ordered, so these also fix the request order.
const QStringList fleetRoutes{"GET summary", "GET sites", "GET alerts"};
const QStringList analyticsRoutes{"GET analytics", "GET ai/insights"};

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

  private:
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiBaseOverride> base;

    // Shows the window at once. The callers compare routes straight after, so the opening requests
    // must already be recorded by then.
    std::unique_ptr<MainWindow> openWindow()
    {
        auto window = std::make_unique<MainWindow>();
        window->show();
        return window;
    }

  private Q_SLOTS:
    // Applied once for the whole test case; tabFill colours only match with it in place.
    void initTestCase() { qApp->setStyleSheet(appStyleSheet()); }

    void init()
    {
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
        // Every route a test may touch gets a default answer, so no test waits on an unanswered
        // request unless it replaces one.
        service->reply("GET me", 200, R"({"user":{"org":"Acme Energy","email":"ops@acme.test"}})");
        service->reply("GET summary", 200, R"({"power_kw":1500})");
        service->reply("GET sites", 200, R"({"sites":[{"id":1,"name":"Hay"}]})");
        service->reply("GET alerts", 200, R"({"alerts":[]})");
        service->reply("GET analytics", 200, R"({"avg_pr":0.81})");
        service->reply("GET ai/insights", 200, R"({"summary":"Fine.","source":"auto"})");
        service->reply("POST auth/logout", 200, "{}");
    }

    void cleanup()
    {
        deleteConsoleWindows();
        settle();
        base.reset();
        service.reset();
    }

    void opensOnFleet()
    {
        std::unique_ptr<MainWindow> window = openWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("Korvex Tessary"));
        // Opening requests me and then the fleet routes; analytics is not requested until its tab
        // is visited.
        QCOMPARE(service->routes(), QStringList{"GET me"} + fleetRoutes);
        QCOMPARE(window->findChild<QStackedWidget *>("pages")->currentIndex(), 0);
        QPushButton *fleet = findButton(window.get(), "Fleet");
        QPushButton *analytics = findButton(window.get(), "Analytics");
        QCOMPARE(fleet->objectName(), QStringLiteral("tabActive"));
        QCOMPARE(analytics->objectName(), QStringLiteral("tab"));
        QCOMPARE(tabFill(fleet), QColor("#00E58F"));
        QVERIFY(tabFill(analytics) != QColor("#00E58F"));
        QCOMPARE(window->findChild<QLabel *>("insightsSummary")->text(),
                 QStringLiteral("Analysing your fleet…"));
    }

    // The new object name only shows once the style sheet is applied anew.
    void tabsSwapStyles()
    {
        std::unique_ptr<MainWindow> window = openWindow();
        QPushButton *fleet = findButton(window.get(), "Fleet");
        QPushButton *analytics = findButton(window.get(), "Analytics");
        // The analytics tab's colour while inactive, kept so the fleet tab can be compared with it
        // once it turns inactive.
        const QColor inactiveFill = tabFill(analytics);

        analytics->click();
        QCOMPARE(window->findChild<QStackedWidget *>("pages")->currentIndex(), 1);
        QCOMPARE(fleet->objectName(), QStringLiteral("tab"));
        QCOMPARE(analytics->objectName(), QStringLiteral("tabActive"));
        QCOMPARE(tabFill(analytics), QColor("#00E58F"));
        QCOMPARE(tabFill(fleet), inactiveFill);

        fleet->click();
        QCOMPARE(window->findChild<QStackedWidget *>("pages")->currentIndex(), 0);
        QCOMPARE(tabFill(fleet), QColor("#00E58F"));
        QCOMPARE(tabFill(analytics), inactiveFill);
    }

    void analyticsDrawnOnFirstVisitOnly()
    {
        std::unique_ptr<MainWindow> window = openWindow();
        // Clears the opening requests so that only what the analytics visit sends is left.
        service->clearRequests();
        findButton(window.get(), "Analytics")->click();
        QCOMPARE(service->routes(), analyticsRoutes);
        findButton(window.get(), "Analytics")->click();
        findButton(window.get(), "Fleet")->click();
        findButton(window.get(), "Analytics")->click();
        // The repeated visits add no requests.
        QCOMPARE(service->routes(), analyticsRoutes);
    }

    void refresh_data()
    {
        QTest::addColumn<bool>("visitedAnalytics");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QStringList>("routes");
        // Refresh reloads fleet always and analytics only once it has been visited, whichever tab
        // is current, and stays on that tab.
        QTest::newRow("before any visit") << false << 0 << fleetRoutes;
        QTest::newRow("after a visit, on Fleet") << true << 0 << fleetRoutes + analyticsRoutes;
        QTest::newRow("after a visit, on Analytics") << true << 1 << fleetRoutes + analyticsRoutes;
    }

    void refresh()
    {
        QFETCH(bool, visitedAnalytics);
        QFETCH(int, tab);
        QFETCH(QStringList, routes);
        std::unique_ptr<MainWindow> window = openWindow();
        if (visitedAnalytics)
            findButton(window.get(), "Analytics")->click();
        // In the "after a visit, on Analytics" row Analytics is clicked twice;
        // analyticsDrawnOnFirstVisitOnly shows the second click requests nothing.
        findButton(window.get(), tab == 0 ? "Fleet" : "Analytics")->click();
        service->clearRequests();

        findButton(window.get(), "Refresh")->click();
        QCOMPARE(service->routes(), routes);
        QCOMPARE(window->findChild<QStackedWidget *>("pages")->currentIndex(), tab);
    }

    void organisation_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("me");
        QTest::addColumn<QString>("label");
        // Any me reply without a string org inside a user object, or a 401, leaves the label
        // empty; markup and entities stay as literal text.
        QTest::newRow("user with org")
            << 200 << QByteArray(R"({"user":{"org":"Acme Energy"}})") << "Acme Energy";
        QTest::newRow("org as markup stays text")
            << 200 << QByteArray(R"({"user":{"org":"<b>Acme</b> &amp; Co"}})") << "<b>Acme</b> &amp; Co";
        QTest::newRow("user without org") << 200 << QByteArray(R"({"user":{"email":"a@b.test"}})") << "";
        QTest::newRow("no user") << 200 << QByteArray(R"({"org":"Acme Energy"})") << "";
        QTest::newRow("user not an object") << 200 << QByteArray(R"({"user":"Acme Energy"})") << "";
        QTest::newRow("org not a string") << 200 << QByteArray(R"({"user":{"org":42}})") << "";
        QTest::newRow("signed out") << 401 << QByteArray(R"({"error":"unauthorised"})") << "";
    }

    void organisation()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, me);
        QFETCH(QString, label);
        service->reply("GET me", status, me);
        std::unique_ptr<MainWindow> window = openWindow();
        auto *userLabel = window->findChild<QLabel *>("userLabel");
        QCOMPARE(userLabel->text(), label);
        QCOMPARE(userLabel->textFormat(), Qt::PlainText);
    }

    void signOut()
    {
        // Ownership passes to delete-on-close; the QPointer turns null once the window is deleted.
        QPointer<MainWindow> window = openWindow().release();
        window->setAttribute(Qt::WA_DeleteOnClose);
        CloseWatcher watcher;
        window->installEventFilter(&watcher);
        service->clearRequests();

        findButton(window, "Sign out")->click();
        QVERIFY(watcher.closed);
        QCOMPARE(watcher.loginWindowsAtClose, 1); // shown first, so the application keeps running
        // The deferred deletion runs here, after which the window pointer must be null.
        settle();

        QVERIFY(!window);
        QCOMPARE(service->routes(), QStringList{"POST auth/logout"});
        const QList<LoginWindow *> logins = visibleLoginWindows();
        QCOMPARE(logins.size(), 1);
        QVERIFY(logins.first()->testAttribute(Qt::WA_DeleteOnClose));
    }

    void signOutEvenIfLogoutFails()
    {
        // A 500 from logout must not stop the sign-out.
        service->reply("POST auth/logout", 500, R"({"error":"boom"})");
        QPointer<MainWindow> window = openWindow().release();
        window->setAttribute(Qt::WA_DeleteOnClose);
        findButton(window, "Sign out")->click();
        settle();
        QVERIFY(!window);
        QCOMPARE(visibleLoginWindows().size(), 1);
    }

    // The operator signs out again, or closes the window, while the logout still waits.
    void signOutInterrupted_data()
    {
        // Two queued logout answers: the first delayed by 300, the second by the row's value. Zero
        // means the second answer comes back before the first. Closing instead leaves no sign-in
        // window.
        QTest::addColumn<bool>("secondSignOut");
        QTest::addColumn<int>("secondLogoutDelayMs");
        QTest::addColumn<int>("loginWindows");
        QTest::newRow("second sign out, answered first") << true << 0 << 1;
        QTest::newRow("second sign out, answered last") << true << 600 << 1;
        QTest::newRow("window closed") << false << 0 << 0;
    }

    void signOutInterrupted()
    {
        QFETCH(bool, secondSignOut);
        QFETCH(int, secondLogoutDelayMs);
        QFETCH(int, loginWindows);
        QPointer<MainWindow> window = openWindow().release();
        window->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton *signOutButton = findButton(window, "Sign out");
        service->replyOnce("POST auth/logout", answer("{}", 300));
        service->replyOnce("POST auth/logout", answer("{}", secondLogoutDelayMs));

        // Runs on the logout request, so the second click or the close happens while the first
        // logout is pending. Both sign-out rows expect exactly one sign-in window.
        whenRequested(*service, "POST auth/logout", [&] {
            if (secondSignOut)
                signOutButton->click();
            else
                window->close();
        });
        signOutButton->click();
        settle();

        QVERIFY(!window);
        QCOMPARE(visibleLoginWindows().size(), loginWindows);
    }

    void enterInQuestionSendsNothing()
    {
        std::unique_ptr<MainWindow> window = openWindow();
        findButton(window.get(), "Analytics")->click();
        service->clearRequests();
        auto *question = window->findChild<QLineEdit *>("questionEdit");
        question->setText(QStringLiteral("Which site earns least?"));
        // Return in the question field must not send anything.
        QTest::keyClick(question, Qt::Key_Return);
        QCOMPARE(service->routes(), QStringList());
    }

    // A handler of the main window waits for the service, and meanwhile the operator signs out
    // or closes the window. The window then only awaits its deletion, which arrives in the next
    // event loop: no dialog may be opened on it, and a dialog it still has open must not be
    // deleted along with it while its handler holds it on the stack.
    void windowGoesWhileAHandlerWaits_data()
    {
        // Nine rows: each of three handlers crossed with a quick sign-out, a slower one and a
        // plain close.
        QTest::addColumn<QString>("handler"); // the button that starts it
        QTest::addColumn<QString>("slowRoute");
        QTest::addColumn<bool>("signOut");
        QTest::addColumn<int>("logoutDelayMs");
        const QList<std::pair<QString, QString>> handlers{{"Export", "GET export"},
                                                          {"site card", "GET sites/1"},
                                                          {"+ Add site", "POST sites"}};
        for (const auto &[handler, slowRoute] : handlers) {
            const QByteArray name = handler.toUtf8();
            QTest::addRow("sign out during %s", name.data()) << handler << slowRoute << true << 0;
            // The handler's own reply comes in while the logout still waits: its wait returns
            // only after the hand-over, with the window closed but not yet deleted.
            QTest::addRow("slower sign out during %s", name.data()) << handler << slowRoute << true << 800;
            QTest::addRow("close during %s", name.data()) << handler << slowRoute << false << 0;
        }
    }

    void windowGoesWhileAHandlerWaits()
    {
        QFETCH(QString, handler);
        QFETCH(QString, slowRoute);
        QFETCH(bool, signOut);
        QFETCH(int, logoutDelayMs);
        // Default answers for every route the three handlers use; the site card also requests its
        // 24-hour series.
        const QMap<QString, QByteArray> bodies{
            {"GET sites", R"({"sites":[{"id":1,"name":"Hay","bess_kwh":500}]})"},
            {"GET sites/1", R"({"site":{"id":1,"name":"Hay"}})"},
            {"GET sites/1/series?hours=24", R"({"series":[]})"},
            {"GET export", R"({"sites":[]})"},
            {"POST sites", R"({"ok":true,"id":2,"token":"t","ingest_url":"u"})"}};
        for (auto it = bodies.begin(); it != bodies.end(); ++it)
            service->reply(it.key(), 200, it.value());
        // Only the first request on the slow route is delayed by 400; the later ones fall back to
        // the defaults above. The slower rows give logout 800, so the handler's reply arrives
        // while the logout is still pending.
        service->replyOnce(slowRoute, answer(bodies.value(slowRoute), 400));
        service->reply("POST auth/logout", 200, "{}", logoutDelayMs);
        QPointer<MainWindow> window = openWindow().release();
        window->setAttribute(Qt::WA_DeleteOnClose);
        // The site card has no fixed text, so it is found by object name; the others by their
        // button text.
        QPushButton *start = handler == "site card" ? window->findChild<QPushButton *>("cardbtn")
                                                    : findButton(window, handler);
        QVERIFY(start);
        QPushButton *signOutButton = findButton(window, "Sign out");

        ModalDriver modals({}, [](QWidget *modal) {
            // The add-site form is filled and sent; anything else is dismissed.
            if (auto *addSite = dynamic_cast<AddSiteDialog *>(modal); addSite && addSite->isVisible()) {
                addSite->findChild<QLineEdit *>("nameField")->setText(QStringLiteral("Alpha"));
                findButton(addSite, "Create site")->click();
                return;
            }
            ModalDriver::dismissModal(modal);
        });
        // The driver has seen every modal widget opened before the close: the add-site dialog.
        int modalsBeforeClose = -1;
        CloseWatcher watcher;
        watcher.atClose = [&] { modalsBeforeClose = modals.openedCount(); };
        window->installEventFilter(&watcher);
        whenRequested(*service, slowRoute, [&] {
            if (signOut)
                signOutButton->click();
            else
                window->close();
        });
        // From the event loop, as an operator's click comes: the window's deletion then waits for
        // the next event loop instead of running inside the handler's own wait.
        clickFromEventLoop(start);
        // Waits until the window is deleted, then stops the driver so no later modal is handled.
        QVERIFY(waitUntil([&] { return window.isNull(); }));
        modals.stop();
        settle();

        // Equal counts mean no modal was opened after the window closed.
        QCOMPARE(modals.openedCount(), modalsBeforeClose);
        QVERIFY(service->routes().contains(slowRoute));
        QCOMPARE(mainWindows().size(), 0);
        QCOMPARE(visibleLoginWindows().size(), signOut ? 1 : 0);
        // No dialog may stay visible, whichever handler ran; the class name identifies any that
        // does.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            QVERIFY2(!dynamic_cast<QDialog *>(widget) || !widget->isVisible(),
                     qPrintable(widget->metaObject()->className()));
        }
    }

    void cancelledAddSiteLeavesFleet()
    {
        std::unique_ptr<MainWindow> window = openWindow();
        service->clearRequests();
        bool dialogSeen = false;
        // Closing the add-site dialog without submitting must send no request.
        ModalDriver modals({[&](QWidget *dialog) {
            dialogSeen = true;
            dialog->close();
        }});
        findButton(window.get(), "+ Add site")->click();
        QVERIFY(dialogSeen);
        QCOMPARE(service->routes(), QStringList());
    }
};

// Provides main() with a QApplication for these widget tests.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
