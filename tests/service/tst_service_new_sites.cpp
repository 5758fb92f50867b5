// New sites as the API takes them: fields, texts and their limits.
#include "domain/fleet.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// NewSitesTest feeds JSON bodies to Fleet::parseNewSite and checks which ones yield a site and
// what name and kind they get. It also checks that Fleet::utcMidnight floors a time to the start
// of its UTC day.
class NewSitesTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    // Each row pairs a raw JSON body with whether it is accepted and the kind the parsed site must
    // carry. The kind is an empty string on rows that are refused.
    void newSites_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("kind");
        // The name carries a space on each side, yet newSites expects "N", so surrounding blanks
        // are trimmed. The given kind is kept as sent.
        QTest::newRow("full")
            << QByteArray(R"({"name":" N ","location":"L","kind":"Solar + BESS","dc_kw":1,"bess_kwh":0})")
            << true << QStringLiteral("Solar + BESS");
        // No kind is sent, so it is derived from the battery: bess_kwh 10 gives "Solar + BESS".
        // With no bess_kwh, or bess_kwh 0 as in the next two rows, it gives "Solar".
        QTest::newRow("kind from battery")
            << QByteArray(R"({"name":"N","bess_kwh":10})") << true << QStringLiteral("Solar + BESS");
        QTest::newRow("kind from no battery")
            << QByteArray(R"({"name":"N"})") << true << QStringLiteral("Solar");
        QTest::newRow("zero capacities")
            << QByteArray(R"({"name":"N","dc_kw":0,"bess_kwh":0})") << true << QStringLiteral("Solar");
        // A name of only a space, a tab and a space is refused, as an empty name would be.
        QTest::newRow("blank") << QByteArray(R"({"name":" \t "})") << false << QString();
        // Capacities must be zero or more. Zero is accepted in the "zero capacities" row.
        QTest::newRow("negative") << QByteArray(R"({"name":"N","dc_kw":-1})") << false << QString();
        // Types are not coerced: the string "1" for bess_kwh is refused, and so is the number 1
        // for kind on the next row.
        QTest::newRow("text capacity") << QByteArray(R"({"name":"N","bess_kwh":"1"})") << false << QString();
        QTest::newRow("kind not text") << QByteArray(R"({"name":"N","kind":1})") << false << QString();
    }

    // The body goes through QJsonDocument::fromJson(...).object() before parsing, so the rows test
    // the parser on real JSON text rather than on hand-built objects.
    void newSites()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, accepted);
        QFETCH(QString, kind);
        QString error;
        const std::optional<Fleet::NewSite> site =
            Fleet::parseNewSite(QJsonDocument::fromJson(body).object(), &error);
        QCOMPARE(site.has_value(), accepted);
        // The error text must be set exactly when the site is refused. An accepted site must leave
        // it empty.
        QCOMPARE(error.isEmpty(), accepted);
        // Every accepted row names the site "N", with or without surrounding blanks, so only the
        // name and kind need checking.
        if (site) {
            QCOMPARE(site->name, QStringLiteral("N"));
            QCOMPARE(site->kind, kind);
        }
    }

    // Each row gives a body and the field whose refusal is expected, or an empty string when the
    // body must be accepted. The rows probe the length limits (200 for name and location, 40 for
    // kind) and which characters are allowed.
    void newSiteTexts_data()
    {
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("refusedField"); // empty: accepted
        // U+1F50B lies outside the Basic Multilingual Plane, so QString stores it as two UTF-16
        // units. 200 copies have size() 400 yet are accepted below, which shows the limit counts
        // code points.
        const QString emoji = QString::fromUcs4(U"\U0001F50B");
        // All three keys are always sent. Location and kind default to empty strings, and rows
        // such as "name of 200" show that empty location and kind are accepted.
        const auto site = [](const QString &name, const QString &location = QString(),
                             const QString &kind = QString()) {
            return QJsonObject{{QStringLiteral("name"), name},
                               {QStringLiteral("location"), location},
                               {QStringLiteral("kind"), kind}};
        };
        QTest::newRow("name of 200") << site(QString(200, QLatin1Char('n'))) << QString();
        QTest::newRow("name of 201") << site(QString(201, QLatin1Char('n'))) << QStringLiteral("name");
        // A name of a million characters is still refused as the name, with no other failure.
        QTest::newRow("a million") << site(QString(1000000, QLatin1Char('n'))) << QStringLiteral("name");
        QTest::newRow("200 emoji are 200 characters") << site(emoji.repeated(200)) << QString();
        // NUL, tab, the C1 control U+0085 and a lone high surrogate are each refused, even when
        // surrounded by ordinary letters.
        QTest::newRow("only NUL") << site(QString(1, QChar(0))) << QStringLiteral("name");
        QTest::newRow("tab inside") << site(QStringLiteral("a\tb")) << QStringLiteral("name");
        QTest::newRow("C1 control") << site(QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"))
                                    << QStringLiteral("name");
        QTest::newRow("lone surrogate")
            << site(QStringLiteral("a") + QChar(0xD800)) << QStringLiteral("name");
        QTest::newRow("location of 200")
            << site(QStringLiteral("N"), QString(200, QLatin1Char('l'))) << QString();
        QTest::newRow("location of 201")
            << site(QStringLiteral("N"), QString(201, QLatin1Char('l'))) << QStringLiteral("location");
        QTest::newRow("newline in location")
            << site(QStringLiteral("N"), QStringLiteral("a\nb")) << QStringLiteral("location");
        QTest::newRow("kind of 40") << site(QStringLiteral("N"), {}, QString(40, QLatin1Char('k')))
                                    << QString();
        QTest::newRow("kind of 41") << site(QStringLiteral("N"), {}, QString(41, QLatin1Char('k')))
                                    << QStringLiteral("kind");
        QTest::newRow("accents and CJK") << site(QStringLiteral("Süd-Park 北")) << QString();
        // These rows each have nothing visible: a zero-width space, a mix of spaces and joiners, a
        // lone combining mark, the blank letter U+3164 or plain spaces. All are refused as the
        // name.
        QTest::newRow("only U+200B") << site(QString(QChar(0x200B))) << QStringLiteral("name");
        QTest::newRow("U+200B and spaces")
            << site(QStringLiteral(" ") + QChar(0x200B) + QChar(0x3000) + QChar(0x200D))
            << QStringLiteral("name");
        QTest::newRow("only a combining mark") << site(QString(QChar(0x0301))) << QStringLiteral("name");
        QTest::newRow("only a blank letter") << site(QString(QChar(0x3164))) << QStringLiteral("name");
        QTest::newRow("only spaces") << site(QStringLiteral("   ")) << QStringLiteral("name");
        // Directional embedding, override and isolate controls are refused in every field, even in
        // the middle of ordinary text.
        QTest::newRow("U+202E inside")
            << site(QStringLiteral("Park") + QChar(0x202E) + QStringLiteral("gpj.exe"))
            << QStringLiteral("name");
        QTest::newRow("U+202A inside")
            << site(QStringLiteral("a") + QChar(0x202A) + QStringLiteral("b")) << QStringLiteral("name");
        QTest::newRow("U+2066 isolate in location")
            << site(QStringLiteral("N"), QStringLiteral("a") + QChar(0x2066) + QStringLiteral("b"))
            << QStringLiteral("location");
        QTest::newRow("U+2069 in kind")
            << site(QStringLiteral("N"), {}, QStringLiteral("k") + QChar(0x2069)) << QStringLiteral("kind");
        // The Unicode line and paragraph separators are refused like the newline in location
        // above.
        QTest::newRow("U+2028 inside")
            << site(QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b")) << QStringLiteral("name");
        QTest::newRow("U+2029 in location")
            << site(QStringLiteral("N"), QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b"))
            << QStringLiteral("location");
        // An empty location is accepted, but one made only of U+200B is refused. An invisible-only
        // text counts as neither empty nor visible.
        QTest::newRow("invisible location")
            << site(QStringLiteral("N"), QString(QChar(0x200B))) << QStringLiteral("location");
        // U+200D between visible emoji is accepted. It is refused only in texts with nothing
        // visible, as in the "U+200B and spaces" row.
        QTest::newRow("emoji joined by U+200D")
            << site(QString::fromUcs4(U"👩‍👩‍👧 Ærø")) << QString();
        QTest::newRow("Arabic with its marks") << site(QStringLiteral("محطة شمسية")) << QString();
    }

    // A refusal must name the field first, then a space. For example, an overlong name gives an
    // error starting with "name ".
    void newSiteTexts()
    {
        QFETCH(QJsonObject, body);
        QFETCH(QString, refusedField);
        QString error;
        const std::optional<Fleet::NewSite> site = Fleet::parseNewSite(body, &error);
        QCOMPARE(site.has_value(), refusedField.isEmpty());
        if (!refusedField.isEmpty())
            QVERIFY2(error.startsWith(refusedField + QLatin1Char(' ')), qPrintable(error));
    }

    // 86400 × 20000 is a whole number of days since the epoch. Times from +1 s to +86399.9 s into
    // that day floor to it, and the exact midnight maps to itself.
    void utcMidnight()
    {
        QCOMPARE(Fleet::utcMidnight(86400.0 * 20000 + 1), 86400.0 * 20000);
        QCOMPARE(Fleet::utcMidnight(86400.0 * 20000 + 86399.9), 86400.0 * 20000);
        QCOMPARE(Fleet::utcMidnight(86400.0 * 20000), 86400.0 * 20000);
    }
};

QTEST_GUILESS_MAIN(NewSitesTest)
#include "tst_service_new_sites.moc"
