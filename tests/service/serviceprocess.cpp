/*
 * Runs the service binary as a child process and talks to it over raw HTTP for the service tests.
 * httpRequest opens a fresh TCP or TLS connection per call, writes a hand-built request with
 * Connection: close, reads until the peer closes, and parses status, headers and an optionally
 * chunked body into an HttpReply; ApiClient adds the /api/tessary/ prefix and the session cookie
 * on top. When KORVEX_TEST_POSTGRES is set, TestDatabase creates a database per object on the
 * cluster and drops it on destruction; ServiceProcess owns one, hands its URL to the child through
 * the environment and learns the listening address from the child's log.
 */
#include "serviceprocess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <zlib.h>

namespace {

// Each chunk is a hex size line (extensions after ';' ignored), CRLF, the data and CRLF. For
// "5\r\nhello\r\n0\r\n\r\n": lineEnd is 1, "hello" is copied from offset 3, pos becomes 1+2+5+2 =
// 10, and the size 0 found there stops the loop. Trailers are dropped, and a malformed size line
// ends decoding with what was gathered so far.
QByteArray dechunk(const QByteArray &raw)
{
    QByteArray out;
    qsizetype pos = 0;
    while (pos < raw.size()) {
        const qsizetype lineEnd = raw.indexOf("\r\n", pos);
        if (lineEnd < 0)
            break;
        bool ok = false;
        const qsizetype size = raw.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok || size == 0)
            break;
        out += raw.mid(lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
    }
    return out;
}

} // namespace

QByteArray HttpReply::header(const QByteArray &name) const
{
    const QList<QByteArray> values = headerValues(name);
    return values.isEmpty() ? QByteArray() : values.first();
}

// Values keep the order they arrived in, so repeated headers such as Set-Cookie are all returned.
QList<QByteArray> HttpReply::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(header.second);
    }
    return values;
}

QJsonObject HttpReply::json() const
{
    return QJsonDocument::fromJson(body).object();
}

// A failed connection or TLS handshake returns a default HttpReply, whose status is 0. The
// origin's port is used as given, both for connecting and in the Host header.
HttpReply httpRequest(const QString &origin, const QByteArray &method, const QByteArray &target,
                      const QByteArray &body, const HeaderList &headers,
                      const QList<QSslCertificate> &trusted)
{
    const QUrl url(origin);
    std::unique_ptr<QTcpSocket> socket;
    if (url.scheme() == QLatin1String("https")) {
        auto tls = std::make_unique<QSslSocket>();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The trusted list replaces the CA roots in a copy of the default configuration.
        config.setCaCertificates(trusted);
        tls->setSslConfiguration(config);
        tls->connectToHostEncrypted(url.host(), quint16(url.port()));
        if (!tls->waitForEncrypted(10000))
            return {};
        socket = std::move(tls);
    } else {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(url.host(), quint16(url.port()));
        if (!socket->waitForConnected(10000))
            return {};
    }

    // Connection: close makes the server end the connection after its reply, which is how the read
    // loop below knows that the reply is complete.
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + ':' +
                         QByteArray::number(url.port()) + "\r\nConnection: close\r\n";
    for (const auto &header : headers)
        request += header.first + ": " + header.second + "\r\n";
    // A bodiless POST still gets "Content-Length: 0" so it is framed; other bodiless methods send
    // no length.
    if (!body.isEmpty() || method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    socket->write(request);

    QByteArray raw;
    QDeadlineTimer deadline(60000);
    // No event loop runs here, so waitForBytesWritten pushes the request out while replies are
    // collected, until the peer closes or 60 s pass.
    while (socket->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket->waitForBytesWritten(100);
        if (socket->waitForReadyRead(100))
            raw += socket->readAll();
    }
    // Picks up bytes that arrived together with the close.
    raw += socket->readAll();

    HttpReply reply;
    const qsizetype split = raw.indexOf("\r\n\r\n");
    // Without a blank line the head is incomplete and the status stays 0.
    if (split < 0)
        return reply;
    const QList<QByteArray> lines = raw.left(split).split('\n');
    // The status is the second space-separated word, so "HTTP/1.1 404 Not Found" gives 404;
    // trimmed drops the '\r' left after splitting on '\n'.
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    reply.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a colon, or starting with one, are skipped; trimming the value also drops
        // its trailing '\r'.
        if (colon > 0)
            reply.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    reply.body = raw.mid(split + 4);
    // The body is whatever follows the head; Content-Length is not checked against it.
    if (reply.header("Transfer-Encoding").toLower() == "chunked")
        reply.body = dechunk(reply.body);
    return reply;
}

namespace {

// Returns the file's content trimmed of surrounding whitespace, or an empty string when it cannot
// be read.
QString clusterFile(const QString &cluster, const char *name)
{
    QFile file(QDir(cluster).filePath(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// A connection to the cluster's maintenance database, for creating and dropping test databases.
QSqlDatabase clusterConnection(const QString &cluster)
{
    const QUrl url(clusterFile(cluster, "url"));
    const QString name = QStringLiteral("korvex-test-cluster");
    // The named connection is reused across calls; database(name, false) does not open it, so it
    // is opened below only when it is not already open.
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(url.host());
    db.setPort(url.port());
    db.setUserName(url.userName());
    // The URL path "/postgres" becomes the database name "postgres".
    db.setDatabaseName(url.path().mid(1));
    db.setPassword(clusterFile(cluster, "password"));
    if (!db.isOpen() && !db.open())
        qWarning("cannot reach the test cluster: %s", qPrintable(db.lastError().text()));
    return db;
}

// On failure, logs the statement with the driver's error.
bool run(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    return false;
}

} // namespace

bool TestDatabase::postgresRequested()
{
    return qEnvironmentVariableIsSet("KORVEX_TEST_POSTGRES");
}

TestDatabase::TestDatabase()
{
    if (!postgresRequested())
        return;
    m_cluster = qEnvironmentVariable("KORVEX_TEST_POSTGRES");
    // The process id and a per-process counter keep names apart, so the second object in process
    // 4242 gets korvex_test_4242_2; the name has only letters, digits and underscores, so it can
    // go unquoted into SQL.
    static int counter = 0;
    const QString name =
        QStringLiteral("korvex_test_%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    // Aborts rather than leaving m_name empty, which would make isPostgres false and let the
    // service fall back to its SQLite file.
    if (run(clusterConnection(m_cluster), QStringLiteral("CREATE DATABASE %1").arg(name)))
        m_name = name;
    else
        qFatal("cannot create a test database on the cluster in %s", qPrintable(m_cluster));
}

TestDatabase::~TestDatabase()
{
    if (isPostgres())
        run(clusterConnection(m_cluster), QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(m_name));
}

QString TestDatabase::url() const
{
    if (!isPostgres())
        return {};
    // The cluster URL with its path replaced, so ".../postgres" becomes ".../korvex_test_4242_1".
    QUrl url(clusterFile(m_cluster, "url"));
    url.setPath(QLatin1Char('/') + m_name);
    return url.toString();
}

QString TestDatabase::passwordFile() const
{
    return QDir(m_cluster).filePath(QStringLiteral("password"));
}

QVariant TestDatabase::value(const QString &sql) const
{
    QVariant result;
    runStatement(sql, &result);
    return result;
}

bool TestDatabase::execute(const QString &sql) const
{
    return runStatement(sql, nullptr);
}

bool TestDatabase::runStatement(const QString &sql, QVariant *firstValue) const
{
    if (!isPostgres())
        return false;
    // Each statement gets its own named connection, which is removed afterwards.
    const QString connection = QStringLiteral("korvex-test-%1").arg(m_name);
    bool done = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        const QUrl address(url());
        db.setHostName(address.host());
        db.setPort(address.port());
        db.setUserName(address.userName());
        db.setDatabaseName(m_name);
        db.setPassword(clusterFile(m_cluster, "password"));
        QSqlQuery q(db);
        // value() needs a row, so a statement that returns none fails there but succeeds through
        // execute().
        done = db.open() && q.exec(sql) && (!firstValue || q.next());
        if (!done)
            qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        else if (firstValue)
            *firstValue = q.value(0);
    }
    // The inner scope destroys db and q first, as Qt needs no object still using the connection
    // when it is removed.
    QSqlDatabase::removeDatabase(connection);
    return done;
}

ServiceProcess::ServiceProcess()
    : m_database(std::make_unique<TestDatabase>())
{}

ServiceProcess::~ServiceProcess()
{
    kill();
}

QProcessEnvironment ServiceProcess::processEnvironment() const
{
    // Inherited KORVEX_* variables are removed so a developer's shell settings cannot reach the
    // child. The test defaults come next, then the database, and m_environment is applied last so
    // a test's own settings override all of them.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &key : environment.keys()) {
        if (key.startsWith(QLatin1String("KORVEX_")))
            environment.remove(key);
    }
    environment.insert(QStringLiteral("KORVEX_ARGON2_MEMORY_MIB"), QStringLiteral("19"));
    environment.insert(QStringLiteral("KORVEX_ARGON2_PASSES"), QStringLiteral("2"));
    environment.insert(QStringLiteral("KORVEX_ALERT_INTERVAL_S"), QStringLiteral("3600"));
    if (m_database->isPostgres()) {
        environment.insert(QStringLiteral("KORVEX_DATABASE"), m_database->url());
        environment.insert(QStringLiteral("KORVEX_DATABASE_PASSWORD_FILE"), m_database->passwordFile());
    }
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

bool ServiceProcess::start(const QStringList &arguments)
{
    // Any earlier process is killed first; the data directory stays, and each start gets a new
    // run-N.log so output() can join them in order.
    kill();
    const QString log = m_logDir.filePath(QStringLiteral("run-%1.log").arg(++m_starts));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(processEnvironment());
    m_process->setStandardOutputFile(log);
    m_process->setStandardErrorFile(log);
    // Port 0 lets the system pick the port, which is then known only from the service's log line.
    m_process->start(QStringLiteral(KORVEX_SERVICE_BINARY),
                     QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                 QStringLiteral("--data"), m_dataDir.path()} +
                         arguments);
    if (!m_process->waitForStarted(10000))
        return false;

    static const QRegularExpression listening(QStringLiteral("listening on (\\S+)"));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        QFile file(log);
        if (file.open(QIODevice::ReadOnly)) {
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(file.readAll()));
            if (match.hasMatch()) {
                m_origin = match.captured(1);
                return true;
            }
        }
        // Doubles as a 50 ms pause, and is true only if the service exited before announcing its
        // address.
        if (m_process->waitForFinished(50))
            return false;
    }
    return false;
}

bool ServiceProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

void ServiceProcess::kill()
{
    // Does nothing when no process is running; otherwise waits up to 10 s so the process is gone
    // before start launches another.
    if (!isRunning())
        return;
    m_process->kill();
    m_process->waitForFinished(10000);
}

int ServiceProcess::stop()
{
    if (!isRunning())
        return -1;
    m_process->terminate();
    if (!m_process->waitForFinished(20000))
        return -1;
    // A timeout or a crash gives -1.
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

QByteArray ServiceProcess::output() const
{
    QByteArray all;
    // m_starts counts the starts, so every run-N.log from 1 up is read.
    for (int i = 1; i <= m_starts; ++i) {
        QFile file(m_logDir.filePath(QStringLiteral("run-%1.log").arg(i)));
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

RunResult ServiceProcess::run(const QStringList &arguments, const QByteArray &input) const
{
    QProcess process;
    process.setProcessEnvironment(processEnvironment());
    // Unlike start, no --data is added, so callers pass it among the arguments.
    process.start(QStringLiteral(KORVEX_SERVICE_BINARY), arguments);
    RunResult result;
    if (!process.waitForStarted(10000))
        return result;
    // Closing stdin after the input lets a command that reads until end of input finish.
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        return result;
    // A crash gives -1; the early returns above keep the default of -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

bool ServiceProcess::addUser(const QString &email, const QString &name, const QString &org,
                             const QString &password)
{
    // The password is piped on stdin, ending with a newline, instead of passed as an argument.
    const RunResult result =
        run({QStringLiteral("add-user"), QStringLiteral("--data"), dataDir(), QStringLiteral("--email"),
             email, QStringLiteral("--name"), name, QStringLiteral("--org"), org},
            password.toUtf8() + '\n');
    return result.exitCode == 0;
}

int ApiClient::login(const QString &email, const QString &password)
{
    const HttpReply reply = httpRequest(
        m_origin, "POST", "/api/tessary/auth/login",
        compactJson(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}),
        cookieHeader() + HeaderList{{"Content-Type", "application/json"}});
    const QByteArray cookie = sessionCookieValue(reply);
    // The held cookie is replaced only when the reply sets a new one, so a failed login keeps the
    // old session.
    if (!cookie.isEmpty())
        m_sessionId = cookie;
    return reply.status;
}

HeaderList ApiClient::cookieHeader() const
{
    // Before a login or setSessionId no Cookie header is sent.
    if (m_sessionId.isEmpty())
        return {};
    return {{"Cookie", "korvex_session=" + m_sessionId}};
}

HttpReply ApiClient::get(const QString &path) const
{
    return httpRequest(m_origin, "GET", "/api/tessary/" + path.toUtf8(), {}, cookieHeader());
}

HttpReply ApiClient::post(const QString &path, const QByteArray &body) const
{
    return httpRequest(m_origin, "POST", "/api/tessary/" + path.toUtf8(), body,
                       cookieHeader() + HeaderList{{"Content-Type", "application/json"}});
}

CreatedSite ApiClient::createSite(const QJsonObject &fields) const
{
    const QJsonObject body = post(QStringLiteral("sites"), compactJson(fields)).json();
    // A refused request has no JSON object, so id and token fall back to 0 and empty.
    return {body.value(QStringLiteral("id")).toInt(), body.value(QStringLiteral("token")).toString().toLatin1()};
}

QByteArray sessionCookieValue(const HttpReply &reply)
{
    for (const QByteArray &cookie : reply.headerValues("Set-Cookie")) {
        // Only the leading name=value of each Set-Cookie is looked at, so "korvex_session=abc;
        // HttpOnly" yields "abc".
        const QByteArray first = cookie.split(';').first().trimmed();
        if (first.startsWith("korvex_session="))
            return first.mid(int(qstrlen("korvex_session=")));
    }
    return {};
}

HttpReply postReadings(const QString &origin, const QByteArray &token, const QByteArray &body)
{
    return httpRequest(origin, "POST", "/api/tessary/ingest", body,
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
}

double wallClockSeconds()
{
    // Keeps the milliseconds as a fraction, so 1500 ms gives 1.5.
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

qint64 processStatusKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QByteArray zlibBomb(int windowBits)
{
    z_stream z{};
    // Level 9 and memLevel 9; windowBits is passed straight through, which selects the gzip or
    // zlib wrapper.
    deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    const QByteArray zeros(1024 * 1024, '\0');
    QByteArray out;
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < 1000; ++i) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        z.avail_in = uInt(zeros.size());
        // Only the last megabyte is sent with Z_FINISH, so the stream gets its trailer exactly
        // once.
        const int flush = i == 999 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer.data());
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            out.append(buffer.constData(), buffer.size() - qsizetype(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem); false when the openssl
// command is missing or fails.
bool makeCertificate(const QString &dir, QString *cert, QString *key)
{
    *cert = dir + QStringLiteral("/cert.pem");
    *key = dir + QStringLiteral("/key.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), *key, QStringLiteral("-out"), *cert});
    return openssl.waitForStarted(10000) && openssl.waitForFinished(60000) && openssl.exitCode() == 0;
}
