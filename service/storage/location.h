#pragma once

#include "core/result.h"

#include <QString>

// Where the data lives: the embedded SQLite file or a PostgreSQL server.
namespace Database {

enum class Backend { Sqlite, Postgres };

// Where the data lives. The password never comes from the URL: it is given apart (a file or
// the environment), or left to libpq's own ~/.pgpass.
struct Location
{
    Backend backend = Backend::Sqlite;
    QString file; // SQLite
    QString host; // PostgreSQL
    int port = 5432;
    QString user;
    QString name;
    QString password;
    QString options; // libpq keywords from the URL's query (sslmode, connect_timeout, …)

    // The URL without the password, for logs and messages.
    QString display() const;
};

// The libpq options of a connection: the URL's, and bounds on how long connecting, or a server
// that vanished without closing the connection, can hold a request (connect_timeout, TCP
// keepalives, tcp_user_timeout) for each the URL does not set itself.
QString connectOptions(const Location &location);

// "sqlite:PATH" (relative paths are taken from `dataDir`) or
// "postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=…]"; empty: dataDir/korvex.db.
Result<Location> parseLocation(const QString &url, const QString &dataDir);

} // namespace Database
