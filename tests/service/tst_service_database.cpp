// Where the database is (URLs and paths) and the migration statements each back end runs.
#include "storage/database.h"

#include <QtTest>

class DatabaseSettingsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void databaseLocations_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown"); // empty: refused
        QTest::addColumn<QString>("options");
        QTest::newRow("default") << ""
                                 << "sqlite:/data/korvex.db"
                                 << "";
        QTest::newRow("relative file") << "sqlite:fleet/main.db"
                                       << "sqlite:/data/fleet/main.db"
                                       << "";
        QTest::newRow("absolute file") << "sqlite:/srv/k.db"
                                       << "sqlite:/srv/k.db"
                                       << "";
        QTest::newRow("postgresql") << "postgresql://korvex@db.example:6432/fleet"
                                    << "postgresql://korvex@db.example:6432/fleet"
                                    << "";
        QTest::newRow("default port") << "postgres://korvex@db.example/fleet"
                                      << "postgresql://korvex@db.example:5432/fleet"
                                      << "";
        QTest::newRow("ssl options")
            << "postgresql://korvex@db.example/fleet?sslmode=verify-full&connect_timeout=5"
            << "postgresql://korvex@db.example:5432/fleet"
            << "sslmode=verify-full;connect_timeout=5";
        QTest::newRow("password in the URL") << "postgresql://korvex:secret@db.example/fleet"
                                             << ""
                                             << "";
        QTest::newRow("no user") << "postgresql://db.example/fleet"
                                 << ""
                                 << "";
        QTest::newRow("no database") << "postgresql://korvex@db.example/"
                                     << ""
                                     << "";
        QTest::newRow("unknown option") << "postgresql://korvex@db.example/fleet?host=elsewhere"
                                        << ""
                                        << "";
        QTest::newRow("option value that adds keywords")
            << "postgresql://korvex@db.example/fleet?sslmode=require%20host%3Devil"
            << ""
            << "";
        QTest::newRow("other kind") << "mysql://korvex@db.example/fleet"
                                    << ""
                                    << "";
    }

    void databaseLocations()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QFETCH(QString, options);
        const Result<Database::Location> location = Database::parseLocation(url, QStringLiteral("/data"));
        QCOMPARE(bool(location), !shown.isEmpty());
        if (!location)
            return;
        QCOMPARE(location->display(), shown);
        QCOMPARE(location->options, options);
        QVERIFY(location->password.isEmpty());
    }

    void migrationStatementsPerBackEnd()
    {
        const QString script = QStringLiteral("-- shared comment; with a semicolon\n"
                                              "CREATE TABLE a (x INTEGER);\n"
                                              "-- sqlite only\n"
                                              "CREATE TABLE b (x REAL);\n"
                                              "\n"
                                              "-- postgresql only\n"
                                              "CREATE TABLE b (x DOUBLE PRECISION);\n"
                                              "CREATE INDEX a_x ON a(x); CREATE INDEX b_x ON b(x);\n");
        QCOMPARE(Database::migrationStatements(script, Database::Backend::Sqlite),
                 QStringList({"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x REAL)",
                              "CREATE INDEX a_x ON a(x)", "CREATE INDEX b_x ON b(x)"}));
        QCOMPARE(Database::migrationStatements(script, Database::Backend::Postgres),
                 QStringList({"CREATE TABLE a (x INTEGER)", "CREATE TABLE b (x DOUBLE PRECISION)",
                              "CREATE INDEX a_x ON a(x)", "CREATE INDEX b_x ON b(x)"}));
    }

    void migrationFunctionBodiesKeepTheirSemicolons()
    {
        const QString script = QStringLiteral("-- postgresql only\n"
                                              "CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$\n"
                                              "BEGIN\n"
                                              "    -- a comment in the body; kept\n"
                                              "    NEW.x := 1; RETURN NEW;\n"
                                              "END\n"
                                              "$$;\n"
                                              "CREATE INDEX a_x ON a(x);\n");
        QCOMPARE(Database::migrationStatements(script, Database::Backend::Postgres),
                 QStringList({"CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$\n"
                              "BEGIN\n"
                              "    -- a comment in the body; kept\n"
                              "    NEW.x := 1; RETURN NEW;\n"
                              "END\n"
                              "$$",
                              "CREATE INDEX a_x ON a(x)"}));
        QCOMPARE(Database::migrationStatements(script, Database::Backend::Sqlite),
                 QStringList({"CREATE INDEX a_x ON a(x)"}));
    }
};

QTEST_GUILESS_MAIN(DatabaseSettingsTest)
#include "tst_service_database.moc"
