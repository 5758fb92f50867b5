// What a failed statement means (a plain failure, storage that takes no writes, a database that
// is away), the bounds every PostgreSQL connection gets, and what becomes of statements kept on
// a connection that was found lost.
#include "storage/database.h"
#include "storage/query.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(Database::Backend)
Q_DECLARE_METATYPE(Database::StorageFault)

namespace {

using Database::Backend;
using Database::StorageFault;

// The faults as thrown: the exception type a code turns into.
StorageFault thrownFault(Backend backend, const QString &code, bool open)
{
    try {
        Database::throwStorageError("test failure", code, backend, open);
    } catch (const Database::StorageUnavailable &) {
        return StorageFault::Unavailable;
    } catch (const Database::StorageUnwritable &) {
        return StorageFault::Unwritable;
    } catch (const Database::StorageError &) {
        return StorageFault::Failed;
    }
    return StorageFault::Failed;
}

} // namespace

class StorageFaultsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void failuresClassified_data()
    {
        QTest::addColumn<Backend>("backend");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("connectionOpen");
        QTest::addColumn<StorageFault>("fault");
        const auto pg = Backend::Postgres;
        const auto lite = Backend::Sqlite;
        // Connection exceptions, whatever the connection's state says.
        QTest::newRow("08006 connection failure") << pg << "08006" << true << StorageFault::Unavailable;
        QTest::newRow("08003 no connection") << pg << "08003" << false << StorageFault::Unavailable;
        QTest::newRow("08001 cannot connect") << pg << "08001" << true << StorageFault::Unavailable;
        QTest::newRow("57P01 admin shutdown") << pg << "57P01" << true << StorageFault::Unavailable;
        QTest::newRow("57P02 crash shutdown") << pg << "57P02" << true << StorageFault::Unavailable;
        QTest::newRow("57P03 cannot connect now") << pg << "57P03" << true << StorageFault::Unavailable;
        // The driver gave no code: the connection's state decides.
        QTest::newRow("no code, connection closed") << pg << "" << false << StorageFault::Unavailable;
        QTest::newRow("no code, connection open") << pg << "" << true << StorageFault::Failed;
        // The server answered: the statement failed, the connection is fine.
        QTest::newRow("57014 query cancelled") << pg << "57014" << true << StorageFault::Failed;
        QTest::newRow("23505 unique violation") << pg << "23505" << true << StorageFault::Failed;
        QTest::newRow("42P01 no such table") << pg << "42P01" << true << StorageFault::Failed;
        QTest::newRow("53100 disk full") << pg << "53100" << true << StorageFault::Unwritable;
        QTest::newRow("25006 read-only transaction") << pg << "25006" << true << StorageFault::Unwritable;
        // SQLite has no connection to lose: its codes alone decide.
        QTest::newRow("sqlite full") << lite << "13" << true << StorageFault::Unwritable;
        QTest::newRow("sqlite extended I/O error") << lite << "778" << false << StorageFault::Unwritable;
        QTest::newRow("sqlite constraint") << lite << "19" << false << StorageFault::Failed;
        QTest::newRow("sqlite no code") << lite << "" << false << StorageFault::Failed;
        QTest::newRow("sqlite code 8 is not SQLSTATE 08") << lite << "8" << true << StorageFault::Unwritable;
    }

    void failuresClassified()
    {
        QFETCH(Backend, backend);
        QFETCH(QString, code);
        QFETCH(bool, connectionOpen);
        QFETCH(StorageFault, fault);
        QCOMPARE(Database::classifyFailure(backend, code, connectionOpen), fault);
        QCOMPARE(thrownFault(backend, code, connectionOpen), fault);
        Database::closeThreadConnection();
    }

    void connectionBounds_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected"); // among the options, in this order
        QTest::newRow("none set") << ""
                                  << QStringList{"connect_timeout=5", "keepalives=1", "keepalives_idle=10",
                                                 "keepalives_interval=3", "keepalives_count=3",
                                                 "tcp_user_timeout=10000"};
        QTest::newRow("the operator's timeout kept")
            << "?sslmode=require&connect_timeout=30"
            << QStringList{"sslmode=require", "connect_timeout=30", "keepalives=1", "tcp_user_timeout=10000"};
        QTest::newRow("the operator's keepalives kept")
            << "?keepalives_idle=60&tcp_user_timeout=0"
            << QStringList{"keepalives_idle=60", "tcp_user_timeout=0", "connect_timeout=5",
                           "keepalives_interval=3"};
    }

    void connectionBounds()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const Result<Database::Location> location =
            Database::parseLocation(QStringLiteral("postgresql://korvex@db.example/fleet") + query, {});
        QVERIFY2(location, qPrintable(location ? QString() : location.error()));
        const QStringList options = Database::connectOptions(*location).split(QLatin1Char(';'));
        // Each keyword once: the operator's value is the only one.
        QStringList keys;
        for (const QString &option : options)
            keys.append(option.section(QLatin1Char('='), 0, 0));
        QCOMPARE(keys.removeDuplicates(), 0);
        qsizetype last = -1;
        for (const QString &option : expected) {
            const qsizetype at = options.indexOf(option);
            QVERIFY2(at > last, qPrintable(option + QStringLiteral(" in ") + options.join(QLatin1Char(' '))));
            last = at;
        }
    }

    // A statement kept on a connection that is then found lost is not used again: the query
    // that holds it refuses, and lets it go without touching it (the sanitizer run would see
    // a use after free); the next statement runs on a new connection.
    void keptStatementsGoWithALostConnection()
    {
        QTemporaryDir dir;
        QVERIFY(Database::openFile(dir.filePath(QStringLiteral("k.db"))));
        static const Sql::Text first("SELECT 1");
        static const Sql::Text second("SELECT 2");
        {
            Sql::Query held = Sql::cached(first);
            held->execute();
            QVERIFY(held->next());
            const int before = Database::connectionId();
            QVERIFY(before != 0);

            Database::noteConnectionLost("test: the server went away");
            QVERIFY(Database::connectionLost());
            Sql::Query next = Sql::cached(second);
            next->execute();
            QVERIFY(next->next());
            QCOMPARE(next->integer(0), 2);
            QVERIFY(Database::connectionId() != before);
            QVERIFY(!Database::connectionLost());
            QVERIFY_THROWS_EXCEPTION(Database::StorageUnavailable, held->execute());
        }
        QCOMPARE(Database::cachedStatements(), QStringList{QStringLiteral("SELECT 2")});
        Database::closeThreadConnection();
    }
};

QTEST_GUILESS_MAIN(StorageFaultsTest)
#include "tst_service_storage_faults.moc"
