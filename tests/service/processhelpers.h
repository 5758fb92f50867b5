#pragma once

// What the service-process suite needs besides a service: a certificate, a free port, cookie
// attributes, a batch of readings, and storage that can be made full or read-only.
#include "serviceprocess.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace ProcessHelpers {

inline const QString email = QStringLiteral("ops@process.example");
inline const QString password = QStringLiteral("process password");

inline int createSite(const ApiClient &client, QByteArray *token)
{
    const CreatedSite site = client.createSite({{QStringLiteral("name"), QStringLiteral("Process site")},
                                                {QStringLiteral("dc_kw"), 100},
                                                {QStringLiteral("bess_kwh"), 50}});
    *token = site.token;
    return site.id;
}


// A loopback port that was free a moment ago, for a service whose origin is not its address.
inline int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

inline QList<QByteArray> cookieAttributes(const HttpReply &reply)
{
    QList<QByteArray> attributes;
    for (const QByteArray &part : reply.header("Set-Cookie").split(';'))
        attributes.append(part.trimmed());
    return attributes;
}

// A batch of 50 readings a second apart from `start`.
inline QByteArray readingBatch(double start)
{
    QJsonArray batch;
    for (int i = 0; i < 50; ++i)
        batch.append(QJsonObject{{QStringLiteral("ts"), start + i}, {QStringLiteral("ac_kw"), 10 + i % 7}});
    return compactJson(batch);
}

// Storage made to refuse writes for a while: a small tmpfs filled up for SQLite, the cluster
// set to read-only transactions for PostgreSQL. Undone when it goes out of scope.
class UnwritableStorage
{
  public:
    // Where the SQLite file must live; empty on PostgreSQL. `skip` says why it cannot be done.
    explicit UnwritableStorage(const TestDatabase &database)
        : m_database(database)
    {
        if (m_database.isPostgres())
            return;
        if (::geteuid() != 0) {
            skip = QStringLiteral("mounting a small tmpfs needs root");
            return;
        }
        QProcess mount;
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=8m"), QStringLiteral("tmpfs"), m_mountPoint.path()});
        if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit ||
            mount.exitCode() != 0) {
            skip = QStringLiteral("cannot mount a tmpfs: ") +
                   QString::fromLocal8Bit(mount.readAllStandardError());
            return;
        }
        m_mounted = true;
    }

    ~UnwritableStorage()
    {
        release();
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_mountPoint.path()});
    }

    QString sqliteFolder() const { return m_database.isPostgres() ? QString() : m_mountPoint.path(); }

    // Fills the tmpfs to the last byte, or turns the cluster read-only.
    bool fill()
    {
        if (m_database.isPostgres()) {
            m_readOnly =
                m_database.execute(QStringLiteral("ALTER SYSTEM SET default_transaction_read_only = on"));
            return m_readOnly && m_database.value(QStringLiteral("SELECT pg_reload_conf()")).toBool();
        }
        QFile filler(m_mountPoint.filePath(QStringLiteral("filler")));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        for (const int size : {64 * 1024, 512, 1}) {
            const QByteArray block(size, 'f');
            while (filler.write(block) == size) {
            }
        }
        return true;
    }

    void release()
    {
        if (m_readOnly) {
            m_database.execute(QStringLiteral("ALTER SYSTEM RESET default_transaction_read_only"));
            m_database.value(QStringLiteral("SELECT pg_reload_conf()"));
            m_readOnly = false;
        } else if (m_mounted) {
            QFile::remove(m_mountPoint.filePath(QStringLiteral("filler")));
        }
    }

    QString skip;

  private:
    const TestDatabase &m_database;
    QTemporaryDir m_mountPoint;
    bool m_mounted = false;
    bool m_readOnly = false;
};

} // namespace ProcessHelpers
