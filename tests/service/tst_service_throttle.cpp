// Back-off after failed sign-ins, keyed by account and network, and fair password checks.
#include "domain/loginthrottle.h"

#include <QtTest>

// Checks LoginThrottle's back-off and network functions, its keyed waits after recorded failures,
// its forgetting and eviction, and its admission of password checks; every case passes explicit
// times such as t = 5000, so nothing depends on the clock.
class LoginThrottleTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Rows are a failure count, the free failures and the expected wait with a 60-second cap. With
    // two free, the third failure waits 1 s, the fourth 2, the fifth 4; at nine the doubling would
    // reach 64 and is held to 60, and a hundred and a million show the cap holds far beyond it.
    void loginBackOffIsBounded_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("freeFailures");
        QTest::addColumn<double>("seconds");
        QTest::newRow("none") << 0 << 2 << 0.0;
        QTest::newRow("the free ones") << 2 << 2 << 0.0;
        QTest::newRow("first back-off") << 3 << 2 << 1.0;
        QTest::newRow("doubling") << 5 << 2 << 4.0;
        QTest::newRow("at the cap") << 9 << 2 << 60.0;
        QTest::newRow("a hundred") << 100 << 2 << 60.0;
        QTest::newRow("a million") << 1000000 << 2 << 60.0;
        // The same function serves a per-address count with ten free failures, where the eleventh
        // is the first to wait.
        QTest::newRow("address: still free") << 10 << 10 << 0.0;
        QTest::newRow("address: first") << 11 << 10 << 1.0;
    }

    void loginBackOffIsBounded()
    {
        QFETCH(int, failures);
        QFETCH(int, freeFailures);
        QFETCH(double, seconds);
        QCOMPARE(LoginThrottle::backoffSeconds(failures, freeFailures, 60), seconds);
    }

    // IPv4 addresses group by /24 and IPv6 by /64; an IPv4-mapped IPv6 address falls into its IPv4
    // /24, and text that is not an address is its own network.
    void networksAreCountedByPrefix_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("network");
        QTest::newRow("IPv4") << "198.51.100.7"
                              << "198.51.100.0/24";
        QTest::newRow("IPv4 mapped in IPv6") << "::ffff:198.51.100.250"
                                             << "198.51.100.0/24";
        QTest::newRow("IPv6") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd"
                              << "2001:db8:1:2::/64";
        QTest::newRow("IPv6 loopback") << "::1"
                                       << "::/64";
        QTest::newRow("not an address") << "unix"
                                        << "unix";
    }

    void networksAreCountedByPrefix()
    {
        QFETCH(QString, address);
        QFETCH(QString, network);
        QCOMPARE(LoginThrottle::networkOf(address), network);
    }

    // Failures from `guesser` (one a second) on `guessedAccount` ("%1": a new account each time),
    // then the wait of `account` signing in from `address` right after the last one.
    void throttleKeysByAccountAndNetwork_data()
    {
        QTest::addColumn<QString>("guessedAccount");
        QTest::addColumn<QString>("guesser"); // "%1": the guess's number
        QTest::addColumn<int>("guesses");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("refused");
        const int many = LoginThrottle::accountFreeFailures + 10;
        QTest::newRow("the guessing pair backs off")
            << "a@x"
            << "10.0.0.1" << LoginThrottle::pairFreeFailures + 1 << "a@x"
            << "10.0.0.1" << true;
        QTest::newRow("same /24, another host") << "a@x"
                                                << "10.0.0.1" << LoginThrottle::pairFreeFailures + 1 << "a@x"
                                                << "10.0.0.99" << true;
        QTest::newRow("same /64, another host")
            << "a@x"
            << "2001:db8::1" << LoginThrottle::pairFreeFailures + 1 << "a@x"
            << "2001:db8::ffff:1" << true;
        // The owner signing in from a network that never guessed is let through, although the
        // account has failed many times.
        QTest::newRow("the owner from another /24") << "a@x"
                                                    << "10.0.0.1" << many << "a@x"
                                                    << "10.0.1.1" << false;
        QTest::newRow("the owner from another /64") << "a@x"
                                                    << "2001:db8::1" << many << "a@x"
                                                    << "2001:db8:0:1::1" << false;
        QTest::newRow("another account from the guessing pair's network")
            << "a@x"
            << "10.0.0.1" << LoginThrottle::pairFreeFailures + 1 << "b@x"
            << "10.0.0.1" << false;
        QTest::newRow("many networks guessing one account hold back the guessers")
            << "a@x"
            << "10.%1.0.1" << many << "a@x"
            << "10.1.0.1" << true;
        QTest::newRow("but not a network that has not guessed") << "a@x"
                                                                << "10.%1.0.1" << many << "a@x"
                                                                << "192.0.2.1" << false;
        QTest::newRow("unknown accounts from rotating addresses hold back their network")
            << "u%1@x"
            << "10.0.0.%1" << LoginThrottle::networkFreeFailures + 1 << "a@x"
            << "10.0.0.200" << true;
        QTest::newRow("and nobody else") << "u%1@x"
                                         << "10.0.0.%1" << LoginThrottle::networkFreeFailures + 1 << "a@x"
                                         << "10.0.1.1" << false;
        QTest::newRow("a few slips cost nothing") << "a@x"
                                                  << "10.0.0.1" << LoginThrottle::pairFreeFailures << "a@x"
                                                  << "10.0.0.1" << false;
    }

    void throttleKeysByAccountAndNetwork()
    {
        QFETCH(QString, guessedAccount);
        QFETCH(QString, guesser);
        QFETCH(int, guesses);
        QFETCH(QString, account);
        QFETCH(QString, address);
        QFETCH(bool, refused);
        LoginThrottle throttle;
        const double t = 5000;
        // Only patterns holding %1 are filled with the guess's number; fixed strings are used as
        // they stand, without calling arg on them.
        const auto nth = [](const QString &pattern, int i) {
            return pattern.contains(QLatin1String("%1")) ? pattern.arg(i) : pattern;
        };
        // The i-th failure is recorded at t + i, one a second, so the last falls at t + guesses -
        // 1.
        for (int i = 0; i < guesses; ++i)
            throttle.recordFailure(nth(guessedAccount, i), nth(guesser, i), t + i);
        const double last = t + guesses - 1;
        QCOMPARE(throttle.waitFor(account, address, last, 60) > 0, refused);
        // Every back-off ends, and failures are forgotten.
        QCOMPARE(throttle.waitFor(account, address, last + 60, 60), 0.0);
        // The check 60 s after the last failure shows no wait outlasts the 60-second cap; this
        // one, past forgetAfterSeconds, shows the failures no longer count at all.
        QCOMPARE(throttle.waitFor(account, address, last + LoginThrottle::forgetAfterSeconds + 1, 60), 0.0);
    }

    // One failure past the pair's free ones, all at t, gives a 1-second back-off, so 0.5 s remains
    // at t + 0.5; a success for the same account and address clears that wait at once.
    void signingInStartsThePairAfresh()
    {
        LoginThrottle throttle;
        const double t = 5000;
        for (int i = 0; i <= LoginThrottle::pairFreeFailures; ++i)
            throttle.recordFailure(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"), t);
        QCOMPARE(throttle.waitFor(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"), t + 0.5, 60), 0.5);
        throttle.recordSuccess(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"));
        QCOMPARE(throttle.waitFor(QStringLiteral("a@x"), QStringLiteral("10.0.0.1"), t + 0.5, 60), 0.0);
    }

    // One pair is driven into back-off, then capacity failures with new accounts and addresses,
    // each a millisecond later than the last, fill the tables; the first pair, now the stalest, is
    // dropped, so its wait is 0 even at t.
    void throttleMemoryIsBounded()
    {
        LoginThrottle throttle;
        const double t = 5000;
        for (int i = 0; i <= LoginThrottle::pairFreeFailures; ++i)
            throttle.recordFailure(QStringLiteral("first@x"), QStringLiteral("10.0.0.1"), t);
        QVERIFY(throttle.waitFor(QStringLiteral("first@x"), QStringLiteral("10.0.0.1"), t, 60) > 0);
        // Newer keys push the stalest out instead of growing the tables.
        for (int i = 0; i < LoginThrottle::capacity; ++i) {
            throttle.recordFailure(QStringLiteral("%1@x").arg(i),
                                   QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), t + 1 + i * 0.001);
        }
        QCOMPARE(throttle.waitFor(QStringLiteral("first@x"), QStringLiteral("10.0.0.1"), t, 60), 0.0);
    }

    // Slots taken in order: (address, granted). Two slots at once, as the service's default.
    void passwordChecksAreAdmittedFairly_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QList<bool>>("granted");
        QTest::newRow("two networks")
            << QStringList{"10.0.0.1", "10.0.1.1", "10.0.2.1"} << QList<bool>{true, true, false};
        QTest::newRow("one network takes one slot of two")
            << QStringList{"10.0.0.1", "10.0.0.2", "10.0.1.1"} << QList<bool>{true, false, true};
        QTest::newRow("guessing networks leave one for the others")
            << QStringList{"10.9.0.1", "10.9.1.1", "192.0.2.1"} << QList<bool>{true, false, true};
    }

    void passwordChecksAreAdmittedFairly()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QList<bool>, granted);
        LoginThrottle throttle;
        const double t = 5000;
        // Networks 10.9.x.0/24 have failed recently.
        throttle.recordFailure(QStringLiteral("a@x"), QStringLiteral("10.9.0.1"), t);
        throttle.recordFailure(QStringLiteral("a@x"), QStringLiteral("10.9.1.1"), t);
        std::vector<LoginThrottle::Check> held;
        for (int i = 0; i < addresses.size(); ++i) {
            const std::optional<LoginThrottle::Check> check = throttle.beginCheck(addresses.at(i), t, 2);
            QVERIFY2(check.has_value() == granted.at(i), qPrintable(addresses.at(i)));
            if (check)
                held.push_back(*check);
        }
        // Ended checks give their slots back.
        for (const LoginThrottle::Check &check : held)
            throttle.endCheck(check);
        // After every granted check ends, two clean networks again get both slots, so endCheck
        // gives back each slot it was handed.
        std::vector<LoginThrottle::Check> again;
        for (const QString &address : {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.1.1")}) {
            const std::optional<LoginThrottle::Check> check = throttle.beginCheck(address, t, 2);
            QVERIFY(check);
            again.push_back(*check);
        }
        for (const LoginThrottle::Check &check : again)
            throttle.endCheck(check);
    }
};

QTEST_GUILESS_MAIN(LoginThrottleTest)
#include "tst_service_throttle.moc"
