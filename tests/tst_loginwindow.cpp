/*
 * Drives the sign-in window against a fake service whose reply is set per route, and checks the
 * window's layout, its pre-filled demo credentials, focus order, the JSON body of the login
 * request, the busy state while a reply is pending, how a refusal is shown and the hand-over to a
 * main window. Each test function gets a fresh service and API-base override from init, and
 * cleanup tears them down in reverse after removing leftover windows and letting pending events
 * run. Static helpers find the window's children by object name, and loginRequests narrows the
 * service's recorded requests to login posts. File-local helpers let a test see which main windows
 * exist and whether one was already visible when the sign-in window got its close event.
 */
#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "buildconfig.h"
#include "ui/loginwindow.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// Scans every top-level widget instead of tracking creation, so it also finds a main window built
// by the code under test. The list is empty when none exists.
QList<MainWindow *> mainWindows()
{
    QList<MainWindow *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = dynamic_cast<MainWindow *>(widget))
            windows.append(window);
    }
    return windows;
}

// Records, when a watched window gets its close event, whether a main window is visible.
class CloseWatcher : public QObject
{
  public:
    bool closed = false;
    bool mainWindowVisibleAtClose = false;

  protected:
    // Records at the close event, not afterwards, because only then can the test tell whether the
    // main window was shown before the sign-in window went away. Only the first main window in
    // top-level order is checked. The event is passed on unchanged, so the close still goes ahead.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            closed = true;
            const QList<MainWindow *> windows = mainWindows();
            mainWindowVisibleAtClose = !windows.isEmpty() && windows.first()->isVisible();
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class LoginWindowTest : public QObject
{
    Q_OBJECT

  private:
    // Recreated for every test function and data row in init, and reset after base in cleanup.
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiBaseOverride> base;

    // Each lookup returns null when no child has that object name, so a renamed widget fails the
    // test that dereferences or compares it.
    static QLineEdit *emailField(QWidget *window) { return window->findChild<QLineEdit *>("email"); }
    static QLineEdit *passwordField(QWidget *window) { return window->findChild<QLineEdit *>("password"); }
    static QPushButton *signInButton(QWidget *window) { return window->findChild<QPushButton *>("primary"); }
    static QLabel *errorLabel(QWidget *window) { return window->findChild<QLabel *>("error"); }

    // Matches the exact route string, so the main window's GET requests never count towards the
    // attempt totals the tests compare.
    QList<FakeRequest> loginRequests() const
    {
        QList<FakeRequest> logins;
        for (const FakeRequest &request : service->requests()) {
            if (request.route == "POST auth/login")
                logins.append(request);
        }
        return logins;
    }

    // Answers the four routes that successHandsOverToTheMainWindow expects a newly opened main
    // window to request, in that order, after the login post.
    void replyToTheMainWindow()
    {
        service->reply("GET me", 200, R"({"user":{"org":"Acme Energy"}})");
        service->reply("GET summary", 200, "{}");
        service->reply("GET sites", 200, R"({"sites":[]})");
        service->reply("GET alerts", 200, R"({"alerts":[]})");
    }

  private Q_SLOTS:
    void init()
    {
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
    }

    // Order matters: windows are deleted and pending events processed while the service still
    // exists, and the override goes before the service whose base it holds.
    void cleanup()
    {
        deleteConsoleWindows();
        settle();
        base.reset();
        service.reset();
    }

    void windowLayout()
    {
        // Fixed minimum and maximum sizes of 440 by 560 mean the window can't be resized.
        LoginWindow window(QStringLiteral("ops@korvex.test"), QStringLiteral("s3cret"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Korvex Tessary"));
        QCOMPARE(window.minimumSize(), QSize(440, 560));
        QCOMPARE(window.maximumSize(), QSize(440, 560));

        auto *card = window.findChild<QFrame *>("card");
        QVERIFY(card);
        QCOMPARE(card->minimumWidth(), 360);
        QCOMPARE(card->maximumWidth(), 360);

        // The card's rows, top to bottom: what each shows.
        QStringList rows;
        // Only labels, line edits, buttons and spacers are recorded; any other layout item adds no
        // row, which would shift the comparison below.
        for (int i = 0; i < card->layout()->count(); ++i) {
            QLayoutItem *item = card->layout()->itemAt(i);
            if (auto *label = qobject_cast<QLabel *>(item->widget()))
                rows.append(label->text());
            else if (auto *edit = qobject_cast<QLineEdit *>(item->widget()))
                rows.append("[" + edit->text() + "]");
            else if (auto *button = qobject_cast<QPushButton *>(item->widget()))
                rows.append("(" + button->text() + ")");
            else if (item->spacerItem())
                rows.append(QString("spacing %1").arg(item->spacerItem()->sizeHint().height()));
        }
        // mid(1) skips the title row, which is only checked for its pieces below. The empty string
        // is a text-less label between the button and the hint, and a spacer is recorded with its
        // preferred height, here 10.
        QCOMPARE(rows.mid(1), (QStringList{"Sign in to Tessary", "Live monitoring for your storage fleet.",
                                           "EMAIL", "[ops@korvex.test]", "PASSWORD", "[s3cret]", "spacing 10",
                                           "(Sign in)", "", "Demo · ops@korvex.test / s3cret"}));
        QVERIFY(rows.first().contains("&#9650;"));
        QVERIFY(rows.first().contains("Tessary"));
        QCOMPARE(passwordField(&window)->echoMode(), QLineEdit::Password);
        QCOMPARE(signInButton(&window)->cursor().shape(), Qt::PointingHandCursor);
    }

    void demoHint_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("hint");
        // The markup row shows the hint is expected verbatim, tags included; demoHint also
        // requires plain-text format, which keeps such characters from being rendered as markup.
        QTest::newRow("demo account") << "demo@korvex.test"
                                      << "vmopsk-wtpu"
                                      << "Demo · demo@korvex.test / vmopsk-wtpu";
        // With both credentials empty the window is expected to create no hint label at all.
        QTest::newRow("no demo account") << ""
                                         << ""
                                         << "";
        QTest::newRow("markup in the address") << "<b>x</b>@korvex.test"
                                               << "pw"
                                               << "Demo · <b>x</b>@korvex.test / pw";
    }

    void demoHint()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, hint);
        LoginWindow window(email, password);
        QCOMPARE(emailField(&window)->text(), email);
        QCOMPARE(passwordField(&window)->text(), password);
        auto *hintLabel = window.findChild<QLabel *>("demoHint");
        // The label's existence must match whether a hint is expected, so an empty hint means no
        // label.
        QCOMPARE(hintLabel != nullptr, !hint.isEmpty());
        if (hintLabel) {
            QCOMPARE(hintLabel->text(), hint);
            QCOMPARE(hintLabel->textFormat(), Qt::PlainText);
            QCOMPARE(hintLabel->alignment(), Qt::AlignCenter);
        }
    }

    // The default constructor takes its credentials from BuildConfig, whose values are read as
    // UTF-8 bytes.
    void builtWithTheConfiguredAccount()
    {
        LoginWindow window;
        QCOMPARE(emailField(&window)->text(), QString::fromUtf8(BuildConfig::demoEmail));
        QCOMPARE(passwordField(&window)->text(), QString::fromUtf8(BuildConfig::demoPassword));
    }

    void focusOrder()
    {
        LoginWindow window(QStringLiteral("a@b.test"), QStringLiteral("pw"));
        window.show();
        // The window must be active before setFocus and Tab move application focus, so the test
        // fails early if activation times out.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        emailField(&window)->setFocus();
        QCOMPARE(QApplication::focusWidget(), emailField(&window));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), passwordField(&window));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), signInButton(&window));
    }

    // A null typedEmail, written QString(), leaves the pre-filled values; an empty but non-null
    // string still counts as typed. The e-mail is expected trimmed, the password sent exactly as
    // typed.
    void credentialsSent_data()
    {
        QTest::addColumn<QString>("typedEmail");
        QTest::addColumn<QString>("typedPassword");
        QTest::addColumn<QString>("sentEmail");
        QTest::addColumn<QString>("sentPassword");
        QTest::newRow("pre-filled, unchanged") << QString() << QString() << "demo@korvex.test"
                                               << "vmopsk-wtpu";
        // The e-mail loses its leading space, tab and trailing spaces, while the password keeps
        // both pairs of spaces.
        QTest::newRow("e-mail trimmed, password exact") << " \t ops@korvex.test  "
                                                        << "  two spaces  "
                                                        << "ops@korvex.test"
                                                        << "  two spaces  ";
        // Three spaces trim to an empty e-mail and the request is still sent, so there is no
        // client-side check blocking an empty form.
        QTest::newRow("empty fields still sent") << "   "
                                                 << ""
                                                 << ""
                                                 << "";
        QTest::newRow("non-ASCII") << "jörg@korvex.test"
                                   << "pässwörd€"
                                   << "jörg@korvex.test"
                                   << "pässwörd€";
    }

    void credentialsSent()
    {
        QFETCH(QString, typedEmail);
        QFETCH(QString, typedPassword);
        QFETCH(QString, sentEmail);
        QFETCH(QString, sentPassword);
        // A 401 keeps the attempt from succeeding, so no main window opens and only the request
        // body matters here.
        service->reply("POST auth/login", 401, R"({"error":"invalid"})");

        LoginWindow window(QStringLiteral("demo@korvex.test"), QStringLiteral("vmopsk-wtpu"));
        window.show();
        if (!typedEmail.isNull()) {
            emailField(&window)->setText(typedEmail);
            passwordField(&window)->setText(typedPassword);
        }
        signInButton(&window)->click();

        // The single login request must already be recorded when click() returns.
        const QList<FakeRequest> logins = loginRequests();
        QCOMPARE(logins.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(logins.first().body).object();
        QCOMPARE(body.value("email").toString(), sentEmail);
        QCOMPARE(body.value("password").toString(), sentPassword);
        // A size of 2 rules out any extra field in the body.
        QCOMPARE(body.size(), 2);
    }

    void returnKey_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("attempts");
        // Return in the password field starts one attempt; in the e-mail field it starts none.
        QTest::newRow("in the password field") << "password" << 1;
        QTest::newRow("in the e-mail field") << "email" << 0;
    }

    void returnKey()
    {
        QFETCH(QString, field);
        QFETCH(int, attempts);
        service->reply("POST auth/login", 401, "{}");

        LoginWindow window(QStringLiteral("demo@korvex.test"), QStringLiteral("pw"));
        window.show();
        QTest::keyClick(window.findChild<QLineEdit *>(field), Qt::Key_Return);
        // The attempt starts from the event loop and has ended once the error shows.
        waitUntil([&] { return !errorLabel(&window)->text().isEmpty(); }, 1000);
        QCOMPARE(loginRequests().size(), attempts);
        QCOMPARE(errorLabel(&window)->text().isEmpty(), attempts == 0);
    }

    // While the service considers an attempt: the busy state, and a second attempt refused.
    void busyWhileSigningIn()
    {
        // The 300 delays this reply, which leaves time for the callback below to look at the
        // window mid-attempt.
        service->reply("POST auth/login", 401, "{}", 300);
        LoginWindow window(QStringLiteral("demo@korvex.test"), QStringLiteral("wrong"));
        window.show();
        signInButton(&window)->click();
        // The first attempt finishes before the callback is registered, so only the second attempt
        // triggers it. The error it leaves lets errorDuringWait show that a new attempt clears the
        // old message.
        QCOMPARE(errorLabel(&window)->text(), QStringLiteral("Invalid email or password."));

        bool enabledDuringWait = true;
        QString buttonTextDuringWait, errorDuringWait;
        whenRequested(*service, "POST auth/login", [&] {
            enabledDuringWait = signInButton(&window)->isEnabled();
            buttonTextDuringWait = signInButton(&window)->text();
            errorDuringWait = errorLabel(&window)->text();
            // Return while the attempt is pending; the count of 2 below shows it starts nothing.
            QTest::keyClick(passwordField(&window), Qt::Key_Return);
        });
        signInButton(&window)->click();

        // The values were captured inside the callback and are compared only after the second
        // click has returned.
        QCOMPARE(enabledDuringWait, false);
        QCOMPARE(buttonTextDuringWait, QStringLiteral("Signing in…"));
        QCOMPARE(errorDuringWait, QString());
        QCOMPARE(loginRequests().size(), 2); // one per click; the Return during the wait sent nothing
    }

    void refusal_data()
    {
        // All three rows expect the same message. The unreachable row sets no reply and instead
        // points the API base at FakeService::closedOrigin.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("wrong credentials") << 401 << true;
        QTest::newRow("service error") << 500 << true;
        QTest::newRow("service unreachable") << 0 << false;
    }

    void refusal()
    {
        QFETCH(int, status);
        QFETCH(bool, reachable);
        // Declared before the window, so the window is destroyed first and this override last.
        std::unique_ptr<ApiBaseOverride> closed;
        if (reachable)
            service->reply("POST auth/login", status, R"({"error":"no"})");
        else
            closed = std::make_unique<ApiBaseOverride>(FakeService::closedOrigin() + "/api/tessary");

        LoginWindow window(QStringLiteral("ops@korvex.test"), QStringLiteral("pw"));
        window.show();
        // Whitespace is typed on purpose: the checks below expect the refusal to leave both fields
        // exactly as typed, neither cleared nor trimmed.
        emailField(&window)->setText(QStringLiteral("  ops@korvex.test "));
        passwordField(&window)->setText(QStringLiteral("typed "));
        signInButton(&window)->click();

        QCOMPARE(errorLabel(&window)->text(), QStringLiteral("Invalid email or password."));
        QVERIFY(signInButton(&window)->isEnabled());
        QCOMPARE(signInButton(&window)->text(), QStringLiteral("Sign in"));
        QCOMPARE(emailField(&window)->text(), QStringLiteral("  ops@korvex.test "));
        QCOMPARE(passwordField(&window)->text(), QStringLiteral("typed "));
        QVERIFY(window.isVisible());
        QVERIFY(mainWindows().isEmpty());
    }

    void successHandsOverToTheMainWindow()
    {
        replyToTheMainWindow();
        service->reply("POST auth/login", 200, R"({"ok":true})");
        LoginWindow window(QStringLiteral("ops@korvex.test"), QStringLiteral("pw"));
        // Installed before show, so the close caused by the successful sign-in can't be missed.
        CloseWatcher watcher;
        window.installEventFilter(&watcher);
        window.show();
        signInButton(&window)->click();

        QVERIFY(watcher.closed);
        QVERIFY(watcher.mainWindowVisibleAtClose); // shown first, so the application keeps running
        QVERIFY(!window.isVisible());
        const QList<MainWindow *> windows = mainWindows();
        QCOMPARE(windows.size(), 1);
        QVERIFY(windows.first()->isVisible());
        // Delete-on-close means closing the main window later frees it.
        QVERIFY(windows.first()->testAttribute(Qt::WA_DeleteOnClose));
        // The order shows the login post comes first and the main window's requests only after it.
        QCOMPARE(service->routes(),
                 (QStringList{"POST auth/login", "GET me", "GET summary", "GET sites", "GET alerts"}));
    }

    // A sign-in window made by signing out deletes itself when closed, possibly while its own
    // attempt still waits: for the login reply, or for the main window's first replies.
    // The attempt starts as an operator's does, from the event loop: a window closed in one of its
    // waits is then deleted when that wait's loop runs on, with the attempt still on the stack.
    void closedWhileSigningIn_data()
    {
        // Six rows: each of the two ways to start crossed with three slow routes. No main window
        // is expected only when the slow route is the login post itself.
        QTest::addColumn<QString>("slowRoute");
        QTest::addColumn<bool>("byReturn"); // Return in the password field, else the button
        QTest::addColumn<bool>("mainWindowShown");
        for (const bool byReturn : {false, true}) {
            const char *how = byReturn ? "Return" : "button";
            QTest::addRow("%s, during the sign-in request", how) << "POST auth/login" << byReturn << false;
            QTest::addRow("%s, during the main window's me request", how) << "GET me" << byReturn << true;
            QTest::addRow("%s, during the main window's alerts request", how)
                << "GET alerts" << byReturn << true;
        }
    }

    void closedWhileSigningIn()
    {
        QFETCH(QString, slowRoute);
        QFETCH(bool, byReturn);
        QFETCH(bool, mainWindowShown);
        replyToTheMainWindow();
        service->reply("POST auth/login", 200, "{}");
        // Gives the slow route the delay argument 300; alerts gets a valid alerts body, any other
        // route an empty object.
        service->reply(slowRoute, 200, slowRoute == "GET alerts" ? R"({"alerts":[]})" : "{}", 300);

        // The QPointer becomes null once the window is deleted, which the wait below relies on.
        QPointer<LoginWindow> window =
            new LoginWindow(QStringLiteral("ops@korvex.test"), QStringLiteral("pw"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        // Closing from the slow route's callback deletes the window via WA_DeleteOnClose while its
        // own attempt is still waiting.
        whenRequested(*service, slowRoute, [&] { window->close(); });
        // A zero-delay timer with the window as context starts the attempt from the event loop; if
        // the window were gone first, the lambda would not run.
        QTimer::singleShot(0, window, [&] {
            if (byReturn)
                QTest::keyClick(passwordField(window), Qt::Key_Return);
            else
                signInButton(window)->click();
        });
        // Checked in this outermost loop, so every handler has returned once it holds.
        QVERIFY(waitUntil([&] {
            // Both conditions are needed: the sign-in window deleted and, in rows past the login
            // reply, exactly one visible main window.
            return !window && (!mainWindowShown || (mainWindows().size() == 1 && mainWindows().first()->isVisible()));
        }));
        // Lets any remaining deferred deletions and replies run before the main windows are
        // counted.
        settle();

        const QList<MainWindow *> windows = mainWindows();
        QCOMPARE(windows.size(), mainWindowShown ? 1 : 0);
        if (mainWindowShown)
            QVERIFY(windows.first()->isVisible());
    }
};

// QTEST_MAIN builds a QApplication, which these widget tests need.
QTEST_MAIN(LoginWindowTest)
#include "tst_loginwindow.moc"
