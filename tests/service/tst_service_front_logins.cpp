// Sign-ins at the HTTP front under guessing: back-off without holding workers, even timing,
// session expiry, and the owner getting in while others guess.
#include "frontfixture.h"

#include "domain/accounts.h"
#include "domain/loginthrottle.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <set>

using namespace FrontFixture;

class ServiceFrontLoginsTest : public QObject, protected FrontFixture::SignedInService
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { startService(); }

    void wrongPasswordsBackOffWithoutHoldingWorkers()
    {
        ApiClient other(service.origin());
        QCOMPARE(other.login(bob, password), 200);
        // Sixteen guessers at once, on one account.
        std::vector<std::unique_ptr<QTcpSocket>> guessers;
        const QByteArray body = compactJson(QJsonObject{{QStringLiteral("email"), alice},
                                                   {QStringLiteral("password"), QStringLiteral("wrong")}});
        for (int i = 0; i < 16; ++i) {
            guessers.push_back(connectTo(service.origin()));
            QVERIFY(guessers.back());
            guessers.back()->write(head("POST", "/api/tessary/auth/login",
                                        {"Content-Type: application/json",
                                         "Content-Length: " + QByteArray::number(body.size())}) +
                                   body);
            guessers.back()->flush();
        }
        // Another operator keeps being served meanwhile.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(other.get(QStringLiteral("me")).status, 200);

        QList<int> statuses;
        for (const auto &socket : guessers) {
            QByteArray raw;
            QDeadlineTimer deadline(20000);
            while (socket->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
                if (socket->waitForReadyRead(50))
                    raw += socket->readAll();
            }
            statuses.append(parseRaw(raw + socket->readAll()).status);
        }
        // Extra guessers are refused at once, unchecked.
        QVERIFY2(statuses.count(429) > 0, qPrintable(QTest::toString(statuses)));
        QCOMPARE(statuses.count(401) + statuses.count(429), 16);

        // A few more wrong guesses put this client's pair with the account into back-off:
        // refused at once, with the time to wait; then the right password works. (That the
        // right password is refused during the back-off is checked on a given clock below.)
        HttpReply refused;
        for (int i = 0; i < LoginThrottle::pairFreeFailures + 8 && refused.status != 429; ++i) {
            refused = httpRequest(service.origin(), "POST", "/api/tessary/auth/login", body,
                                  {{"Content-Type", "application/json"}});
            QVERIFY(refused.status == 401 || refused.status == 429);
        }
        QCOMPARE(refused.status, 429);
        const int retryAfter = refused.header("Retry-After").toInt();
        QVERIFY2(retryAfter >= 1 && retryAfter <= 2, refused.header("Retry-After").constData());
        QTest::qWait(retryAfter * 1000 + 200);
        ApiClient again(service.origin());
        QCOMPARE(again.login(alice, password), 200);
    }

    // An account hashed at a cheaper cost than the service's (created before the cost was raised)
    // answers a wrong password no sooner than an unknown address does: both replies wait for the
    // floor the service measured at start (a check at its cost, with a margin), on a timer
    // rather than on a worker. A busy machine only makes answers later, so each answer is held
    // against that floor, never against another answer's time.
    void signInTakesAsLongForKnownAndUnknownAddresses()
    {
        ServiceProcess dearer;
        QVERIFY(dearer.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Front Org"), password));
        dearer.environment().insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("96"));
        dearer.environment().insert(QStringLiteral("KORVEX_ARGON2_PASSES"), QStringLiteral("4"));
        QVERIFY2(dearer.start(), dearer.output().constData());
        static const QRegularExpression floorLine(
            QStringLiteral("failed sign-ins are answered after (\\d+) ms at the least"));
        const QRegularExpressionMatch floor = floorLine.match(QString::fromUtf8(dearer.output()));
        QVERIFY2(floor.hasMatch(), dearer.output().constData());
        const qint64 floorMs = floor.captured(1).toLongLong();
        QVERIFY(floorMs > 0);
        for (const QString &email : {alice, QStringLiteral("nobody1@front.example"), alice,
                                     QStringLiteral("nobody2@front.example")}) {
            QElapsedTimer timer;
            timer.start();
            QCOMPARE(ApiClient(dearer.origin()).login(email, QStringLiteral("wrong")), 401);
            QVERIFY2(
                timer.elapsed() >= floorMs,
                qPrintable(
                    QStringLiteral("%1: %2 ms, floor %3 ms").arg(email).arg(timer.elapsed()).arg(floorMs)));
        }
        // The right password still signs in.
        QCOMPARE(ApiClient(dearer.origin()).login(alice, password), 200);
    }

    // Idle expiry on a clock given to the service's own functions: no sleeps racing a busy
    // machine. A session used within its idle time lives on (exactly the idle time still
    // counts), one idle a moment longer is gone, and a use within the second after the last
    // touch is not a touch.
    void idleSessionsExpireToTheSecond()
    {
        OwnFront own(1, [](Settings &settings) {
            settings.sessionIdleSeconds = 2;
            settings.passwordCost = {Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        });
        QVERIFY2(own.ready(), "no key or database for the front");
        const double t = 1.9e9;
        QVERIFY(addUser(QStringLiteral("Front Org"), alice, QStringLiteral("Alice"), password.toUtf8(),
                        own.context->settings.passwordCost, t));
        const auto signIn = [&own, t] {
            return login(*own.context, alice, password.toUtf8(), {}, QStringLiteral("127.0.0.1"), t)
                .sessionId;
        };
        const auto usable = [&own](const QByteArray &session, double at) {
            return callerForSession(*own.context, session, at).has_value();
        };
        const QByteArray used = signIn();
        QVERIFY(!used.isEmpty());
        QVERIFY(usable(used, t + 1.5));
        QVERIFY(usable(used, t + 3.5));
        QVERIFY(usable(used, t + 5.5));
        QVERIFY(!usable(used, t + 7.501));
        QVERIFY(!usable(used, t + 7.6)); // and it stays gone

        const QByteArray glanced = signIn();
        QVERIFY(usable(glanced, t + 0.9));
        QVERIFY(!usable(glanced, t + 2.1));
    }

    // A back-off refuses even the right password from the guessing pair, unchecked, until its
    // time has come, on the clock given here; the owner elsewhere is checked all along.
    void theGuessingPairWaitsOutItsBackOff()
    {
        OwnFront own(1, [](Settings &settings) {
            settings.passwordCost = {Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        });
        QVERIFY2(own.ready(), "no key or database for the front");
        const double t = 1.9e9;
        QVERIFY(addUser(QStringLiteral("Front Org"), alice, QStringLiteral("Alice"), password.toUtf8(),
                        own.context->settings.passwordCost, t));
        const auto attempt = [&own](const QString &secret, const char *address, double at) {
            return login(*own.context, alice, secret.toUtf8(), {}, QString::fromLatin1(address), at);
        };
        for (int i = 0; i <= LoginThrottle::pairFreeFailures; ++i) {
            const LoginResult wrong = attempt(QStringLiteral("wrong"), "10.0.0.1", t);
            QVERIFY(!wrong.ok && wrong.retryAfterSeconds == 0);
        }
        const LoginResult held = attempt(password, "10.0.0.2", t + 0.5); // the same /24
        QVERIFY(!held.ok);
        QCOMPARE(held.retryAfterSeconds, 1);
        QVERIFY(attempt(password, "10.0.1.1", t + 0.5).ok);
        QVERIFY(attempt(password, "10.0.0.1", t + 1).ok);
    }

    // The owner signs in from a network of their own while others guess, each guess sent by a
    // trusted proxy in front for a client address of its choosing. `concurrent`: 16 guesses
    // at once, the owner's sign-in among them.
    void ownerSignsInWhileOthersGuess_data()
    {
        QTest::addColumn<QString>("guessedAccount"); // "%1": another account each time
        QTest::addColumn<QString>("guesser");        // "%1": another address each time
        QTest::addColumn<bool>("concurrent");
        QTest::addColumn<QString>("owner");
        QTest::newRow("same account from another /24")
            << alice << QStringLiteral("198.51.100.7") << false << QStringLiteral("203.0.113.5");
        QTest::newRow("same account from another /64")
            << alice << QStringLiteral("2001:db8:1:2::7") << false << QStringLiteral("2001:db8:1:3::5");
        QTest::newRow("unknown accounts from rotating IPv4 addresses")
            << QStringLiteral("nobody%1@front.example") << QStringLiteral("198.51.100.%1") << true
            << QStringLiteral("203.0.113.5");
        QTest::newRow("unknown accounts from rotating IPv6 addresses")
            << QStringLiteral("nobody%1@front.example") << QStringLiteral("2001:db8:1:2::%1") << true
            << QStringLiteral("2001:db8:9::5");
    }

    void ownerSignsInWhileOthersGuess()
    {
        QFETCH(QString, guessedAccount);
        QFETCH(QString, guesser);
        QFETCH(bool, concurrent);
        QFETCH(QString, owner);
        ServiceProcess guessed;
        QVERIFY(guessed.addUser(alice, QStringLiteral("Alice"), QStringLiteral("Front Org"), password));
        guessed.environment().insert(QStringLiteral("KORVEX_TRUSTED_PROXIES"), QStringLiteral("127.0.0.1"));
        guessed.environment().insert(QStringLiteral("KORVEX_LOGIN_BACKOFF_MAX_S"), QStringLiteral("60"));
        guessed.environment().insert(QStringLiteral("KORVEX_WORKERS"), QStringLiteral("4"));
        // Checks that take a while, so that concurrent guesses hold the check slots.
        guessed.environment().insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("48"));
        QVERIFY2(guessed.start(), guessed.output().constData());

        const auto loginBody = [](const QString &email, const QString &secret) {
            return compactJson(
                QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), secret}});
        };
        const auto nth = [](const QString &pattern, int i) {
            return (pattern.contains(QLatin1String("%1")) ? pattern.arg(i + 1) : pattern).toUtf8();
        };
        QList<int> guesses;
        std::vector<std::unique_ptr<QTcpSocket>> inFlight;
        for (int i = 0; i < 16; ++i) {
            const QByteArray body =
                loginBody(QString::fromUtf8(nth(guessedAccount, i)), QStringLiteral("wrong"));
            const QByteArray from = nth(guesser, i);
            if (!concurrent) {
                guesses.append(httpRequest(guessed.origin(), "POST", "/api/tessary/auth/login", body,
                                           {{"Content-Type", "application/json"}, {"X-Forwarded-For", from}})
                                   .status);
                continue;
            }
            inFlight.push_back(connectTo(guessed.origin()));
            QVERIFY(inFlight.back());
            inFlight.back()->write(head("POST", "/api/tessary/auth/login",
                                        {"Content-Type: application/json", "X-Forwarded-For: " + from,
                                         "Content-Length: " + QByteArray::number(body.size())}) +
                                   body);
            inFlight.back()->flush();
        }
        const HttpReply signedIn =
            httpRequest(guessed.origin(), "POST", "/api/tessary/auth/login", loginBody(alice, password),
                        {{"Content-Type", "application/json"}, {"X-Forwarded-For", owner.toUtf8()}});
        for (const auto &socket : inFlight)
            guesses.append(parseRaw(readUntilClosed(*socket, 20000)).status);

        QCOMPARE(signedIn.status, 200);
        // The guessers were held back, and only they.
        QVERIFY2(guesses.count(429) > 0, qPrintable(QTest::toString(guesses)));
        QCOMPARE(guesses.count(401) + guesses.count(429), 16);
    }
};

QTEST_GUILESS_MAIN(ServiceFrontLoginsTest)
#include "tst_service_front_logins.moc"
