#pragma once

#include "compactjson.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpReply
{
    int status = 0; // 0: no HTTP answer at all
    HeaderList headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // first one, name case-insensitive
    QList<QByteArray> headerValues(const QByteArray &name) const;
    QJsonObject json() const; // empty unless the body is a JSON object
};

// One HTTP/1.1 request on a fresh connection. The target goes on the wire exactly as given
// (no normalising of "..", no percent-encoding), so tests can send what a hostile client would.
// For https, `trusted` are the only certificates accepted.
HttpReply httpRequest(const QString &origin, const QByteArray &method, const QByteArray &target,
                      const QByteArray &body = {}, const HeaderList &headers = {},
                      const QList<QSslCertificate> &trusted = {});

struct RunResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A fresh PostgreSQL database on the tests' throwaway cluster when KORVEX_TEST_POSTGRES names
// the cluster's folder (the _pg runs of the service suites; see scripts/pg-cluster.sh), dropped
// again at the end. Without it, nothing: the service keeps its SQLite file.
class TestDatabase
{
  public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    static bool postgresRequested();
    bool isPostgres() const { return !m_name.isEmpty(); }
    QString url() const;          // postgresql://korvex@127.0.0.1:PORT/NAME, or empty
    QString passwordFile() const; // the cluster's password file
    // The first value of one statement's first row; invalid (with a warning) if it fails.
    QVariant value(const QString &sql) const;
    // Runs one statement that returns no rows (ALTER SYSTEM, …); false (with a warning) if it fails.
    bool execute(const QString &sql) const;

  private:
    bool runStatement(const QString &sql, QVariant *firstValue) const;

    QString m_cluster;
    QString m_name;
};

// A real korvex-service on a free loopback port, with its own data directory (kept across
// restarts of the same object). Its output goes to a file, so a chatty service never blocks.
class ServiceProcess
{
  public:
    // On PostgreSQL (TestDatabase) each object gets a database of its own.
    ServiceProcess();
    ~ServiceProcess();

    // KORVEX_* settings for the next start, on top of the test defaults (cheap Argon2id, no
    // timer surprises).
    QMap<QString, QString> &environment() { return m_environment; }

    bool start(const QStringList &arguments = {});
    void kill(); // SIGKILL
    int stop();  // SIGTERM; the exit code
    bool isRunning() const;

    QString origin() const { return m_origin; }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    QString dataDir() const { return m_dataDir.path(); }
    const TestDatabase &database() const { return *m_database; }
    QByteArray output() const; // everything every start printed so far

    // Creates an operator in this data directory with the add-user command.
    bool addUser(const QString &email, const QString &name, const QString &org, const QString &password);

    // Runs korvex-service to completion.
    RunResult run(const QStringList &arguments, const QByteArray &input = {}) const;

  private:
    QProcessEnvironment processEnvironment() const;

    std::unique_ptr<TestDatabase> m_database;
    QTemporaryDir m_dataDir;
    QTemporaryDir m_logDir;
    QMap<QString, QString> m_environment;
    std::unique_ptr<QProcess> m_process;
    QString m_origin;
    int m_starts = 0;
};

// A site made through the API: its id and device token (0 and empty when refused).
struct CreatedSite
{
    int id = 0;
    QByteArray token;
};

// A client of the JSON API that keeps the session cookie, as the console does.
class ApiClient
{
  public:
    explicit ApiClient(const QString &origin)
        : m_origin(origin)
    {}

    // Signs in, sending the session cookie held so far, as a browser-like client does; on
    // success the new cookie is kept for later requests. The HTTP status.
    int login(const QString &email, const QString &password);

    // `path` is relative to /api/tessary/, as in the console.
    HttpReply get(const QString &path) const;
    HttpReply post(const QString &path, const QByteArray &body = "{}") const;

    // Creates a site with these fields ("name", "dc_kw", …), as the console's Add site does.
    CreatedSite createSite(const QJsonObject &fields) const;

    QByteArray sessionId() const { return m_sessionId; }
    void setSessionId(const QByteArray &id) { m_sessionId = id; }
    QString origin() const { return m_origin; }

  private:
    HeaderList cookieHeader() const;

    QString m_origin;
    QByteArray m_sessionId;
};

// The value of the korvex_session cookie set by a reply, or empty.
QByteArray sessionCookieValue(const HttpReply &reply);

// A reading posted with a device token; the reply.
HttpReply postReadings(const QString &origin, const QByteArray &token, const QByteArray &body);

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 processStatusKiB(qint64 pid, const char *field);

// 1000 MiB of zeros squeezed by zlib (about a megabyte): gzip with windowBits 15 + 16, zlib's
// deflate format with 15.
QByteArray zlibBomb(int windowBits);

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem); false when the openssl
// command is missing or fails.
bool makeCertificate(const QString &dir, QString *cert, QString *key);

// The machine's clock, seconds since 1970, without the service's clock offset. Not called
// nowSeconds: the service's inline nowSeconds() (core/clock.h) is linked into the same programs,
// and a second global definition would replace it there.
double wallClockSeconds();
