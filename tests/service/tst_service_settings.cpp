// The service settings: options, environment, defaults, --help and the README's table.
#include "core/secrets.h"
#include "core/settings.h"

#include <QFile>
#include <QtTest>

// Checks parseServeArguments against a table of cases, and checks that the usage text and the
// operating guide stay in step with settingTable.
class ServiceSettingsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each row gives command-line arguments, environment entries, an expected error fragment and
    // an expected host:port. Only one of the last two is checked, depending on whether the error
    // is empty.
    void settings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment"); // NAME=value
        QTest::addColumn<QString>("error");           // a part of it; empty: accepted
        QTest::addColumn<QString>("listen");          // host:port when accepted
        const QStringList none;
        QTest::newRow("defaults") << none << none << QString() << QStringLiteral("127.0.0.1:8787");
        QTest::newRow("loopback") << QStringList{"--listen", "127.0.0.2:9000"} << none << QString()
                                  << QStringLiteral("127.0.0.2:9000");
        QTest::newRow("localhost") << QStringList{"--listen", "localhost:1"} << none << QString()
                                   << QStringLiteral("localhost:1");
        QTest::newRow("ipv6 loopback")
            << QStringList{"--listen", "[::1]:8787"} << none << QString() << QStringLiteral("[::1]:8787");
        QTest::newRow("any port") << QStringList{"--listen", "127.0.0.1:0"} << none << QString()
                                  << QStringLiteral("127.0.0.1:0");
        // Hosts that are not loopback are refused unless TLS files or --allow-insecure-http are
        // given. The 127.0.0.1.example.com row shows that a host merely starting with 127 does not
        // pass.
        QTest::newRow("all interfaces, plain") << QStringList{"--listen", "0.0.0.0:8787"} << none
                                               << QStringLiteral("not a loopback") << QString();
        QTest::newRow("public host, plain") << QStringList{"--listen", "fleet.example.com:80"} << none
                                            << QStringLiteral("not a loopback") << QString();
        QTest::newRow("127 look-alike host") << QStringList{"--listen", "127.0.0.1.example.com:80"} << none
                                             << QStringLiteral("not a loopback") << QString();
        QTest::newRow("all interfaces, allowed")
            << QStringList{"--listen", "0.0.0.0:8787", "--allow-insecure-http"} << none << QString()
            << QStringLiteral("0.0.0.0:8787");
        // Giving a certificate and a key is enough to accept the all-interfaces address. The row
        // passes only file names and expects success.
        QTest::newRow("all interfaces, TLS")
            << QStringList{"--listen", "0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key", "k.pem"} << none
            << QString() << QStringLiteral("0.0.0.0:443");
        QTest::newRow("listen from environment") << none << QStringList{"KORVEX_LISTEN=127.0.0.1:7000"}
                                                 << QString() << QStringLiteral("127.0.0.1:7000");
        QTest::newRow("command line beats environment")
            << QStringList{"--listen", "127.0.0.1:7001"} << QStringList{"KORVEX_LISTEN=0.0.0.0:7000"}
            << QString() << QStringLiteral("127.0.0.1:7001");
        QTest::newRow("port missing")
            << QStringList{"--listen", "127.0.0.1"} << none << QStringLiteral("HOST:PORT") << QString();
        // 65536 is one above the largest TCP port, 65535, so the value counts as an invalid
        // HOST:PORT.
        QTest::newRow("port too big")
            << QStringList{"--listen", "127.0.0.1:65536"} << none << QStringLiteral("HOST:PORT") << QString();
        QTest::newRow("Argon2 memory below 19 MiB")
            << none << QStringList{"KORVEX_ARGON2_MEMORY_MIB=18"}
            << QStringLiteral("KORVEX_ARGON2_MEMORY_MIB") << QString();
        // One pass is refused, so the minimum number of Argon2 passes is above one.
        QTest::newRow("one Argon2 pass") << none << QStringList{"KORVEX_ARGON2_PASSES=1"}
                                         << QStringLiteral("KORVEX_ARGON2_PASSES") << QString();
        QTest::newRow("garbage number") << none << QStringList{"KORVEX_OFFLINE_S=soon"}
                                        << QStringLiteral("KORVEX_OFFLINE_S") << QString();
        QTest::newRow("key without certificate")
            << QStringList{"--tls-key", "k.pem"} << none << QStringLiteral("--tls-cert") << QString();
        QTest::newRow("origin with a path") << QStringList{"--public-origin", "https://x.example/api"} << none
                                            << QStringLiteral("public origin") << QString();
        // Both demo variables are set but empty. The error names the email, so an empty value
        // counts as missing.
        QTest::newRow("demo without an account")
            << QStringList{"--demo"} << QStringList{"KORVEX_DEMO_EMAIL=", "KORVEX_DEMO_PASSWORD="}
            << QStringLiteral("KORVEX_DEMO_EMAIL") << QString();
        QTest::newRow("bad environment value, even with the option given")
            << QStringList{"--workers", "4"} << QStringList{"KORVEX_WORKERS=300"}
            << QStringLiteral("KORVEX_WORKERS") << QString();
        // 0 is below the lower bound of 1, and the message names the option and the range.
        QTest::newRow("number option out of range")
            << QStringList{"--workers", "0"} << none
            << QStringLiteral("--workers must be a whole number from 1") << QString();
        QTest::newRow("decimal option") << QStringList{"--grid-t-per-mwh", "0.5"} << none << QString()
                                        << QStringLiteral("127.0.0.1:8787");
        // The text "nan" must be refused as a value for this decimal option, while 0.5 in the row
        // above is accepted.
        QTest::newRow("decimal option not a number") << QStringList{"--grid-t-per-mwh", "nan"} << none
                                                     << QStringLiteral("--grid-t-per-mwh") << QString();
        // No --demo-password option is accepted, so a password can only come from the environment.
        QTest::newRow("passwords stay off the command line")
            << QStringList{"--demo-password", "x"} << none << QStringLiteral("demo-password") << QString();
        // Any positional argument after the program name is refused.
        QTest::newRow("stray argument")
            << QStringList{"serve"} << none << QStringLiteral("unexpected") << QString();
    }

    void settings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, error);
        QFETCH(QString, listen);
        QProcessEnvironment env;
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        // Every row sets KORVEX_DATA in a fresh QProcessEnvironment, so the rows differ only in
        // what the table gives.
        env.insert(QStringLiteral("KORVEX_DATA"), QStringLiteral("/tmp/korvex-settings-test"));
        // The program name is prepended as the first argument, as a real command line would have
        // it.
        const Result<ParsedSettings> parsed =
            parseServeArguments(QStringList{QStringLiteral("korvex-service")} + arguments, env);
        if (error.isEmpty()) {
            QVERIFY2(parsed, qPrintable(parsed.error()));
            // The parsed host and the integer port are joined as host:port, e.g. "[::1]" and 8787
            // give "[::1]:8787".
            QCOMPARE(
                QStringLiteral("%1:%2").arg(parsed->settings.listenHost).arg(parsed->settings.listenPort),
                listen);
        } else {
            QVERIFY(!parsed);
            // Only a fragment of the message has to match, so wording around it can change without
            // breaking the table.
            QVERIFY2(parsed.error().contains(error), qPrintable(parsed.error()));
        }
    }

    // The operating guide's settings table is the one the service prints: a setting added,
    // renamed or given a new default shows up here until docs/operating.md says the same.
    void settingsTableMatchesTheOperatingGuide()
    {
        // KORVEX_SOURCE_DIR is a build-time definition, so the guide is read from the source tree,
        // not from an installed copy.
        QFile guide(QStringLiteral(KORVEX_SOURCE_DIR "/docs/operating.md"));
        QVERIFY(guide.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines = QString::fromUtf8(guide.readAll()).split(QLatin1Char('\n'));
        const QString header = QStringLiteral("| Variable | Option | Default | Range | Meaning |");
        // indexOf matches whole lines exactly, so any change in spacing or column names of the
        // header fails the check at the next line.
        const qsizetype start = lines.indexOf(header);
        QVERIFY2(start >= 0, "docs/operating.md has no service settings table");
        QStringList documented;
        // Starting at start + 2 skips the header and the Markdown separator line. Collecting stops
        // at the first line not starting with '|', so the table ends at a blank line or at text.
        for (qsizetype i = start + 2; i < lines.size() && lines.at(i).startsWith(QLatin1Char('|')); ++i)
            documented << lines.at(i);
        const QStringList expected = settingsMarkdownRows();
        // On a mismatch the rows the service would print are logged in full, ready to paste into
        // the guide.
        if (documented != expected)
            qWarning().noquote() << "expected rows:\n" + expected.join(QLatin1Char('\n'));
        QCOMPARE(documented, expected);
    }

    void helpNamesEverySetting()
    {
        const QString usage = serveUsage();
        for (const SettingInfo &info : settingTable()) {
            QVERIFY2(usage.contains(QLatin1String(info.environment)), info.environment);
            // An entry with a null option has no command-line form and is looked for only by its
            // variable name.
            if (info.option)
                QVERIFY2(usage.contains(QStringLiteral("--") + QLatin1String(info.option)), info.option);
        }
        // --help parses successfully with the help flag set, rather than failing.
        const Result<ParsedSettings> help = parseServeArguments(
            {QStringLiteral("korvex-service"), QStringLiteral("--help")}, QProcessEnvironment());
        QVERIFY(help && help->help);
    }

    void settingsFromTheEnvironment()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("KORVEX_DATA"), QStringLiteral("/srv/korvex"));
        env.insert(QStringLiteral("KORVEX_DEMO"), QStringLiteral("1"));
        env.insert(QStringLiteral("KORVEX_OFFLINE_S"), QStringLiteral("600"));
        env.insert(QStringLiteral("KORVEX_GRID_T_PER_MWH"), QStringLiteral("0.25"));
        env.insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("128"));
        // The trailing slash here must be gone from the parsed origin.
        env.insert(QStringLiteral("KORVEX_PUBLIC_ORIGIN"), QStringLiteral("https://fleet.example.com/"));
        const Result<ParsedSettings> parsed = parseServeArguments({QStringLiteral("korvex-service")}, env);
        QVERIFY2(parsed, qPrintable(parsed.error()));
        QCOMPARE(parsed->settings.dataDir, QStringLiteral("/srv/korvex"));
        QVERIFY(parsed->settings.demo);
        QCOMPARE(parsed->settings.offlineSeconds, 600);
        // QCOMPARE on doubles is a fuzzy comparison, and 0.25 is exactly representable in any
        // case.
        QCOMPARE(parsed->settings.gridTonnesPerMwh, 0.25);
        QCOMPARE(parsed->settings.passwordCost.memoryMiB, 128);
        QCOMPARE(parsed->settings.publicOrigin, QStringLiteral("https://fleet.example.com"));
        // Defaults never go below the Argon2id floor.
        const Result<ParsedSettings> defaults =
            parseServeArguments({QStringLiteral("korvex-service")}, QProcessEnvironment());
        // With an empty environment and no options, parsing must still succeed on defaults alone.
        QVERIFY(defaults);
        QVERIFY(defaults->settings.passwordCost.memoryMiB >= Secrets::minimumMemoryMiB);
        QVERIFY(defaults->settings.passwordCost.passes >= Secrets::minimumPasses);
    }
};

QTEST_GUILESS_MAIN(ServiceSettingsTest)
#include "tst_service_settings.moc"
