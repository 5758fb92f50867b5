/*
 * Store functions for organisations, users, sessions and failed sign-ins, each one parameter-bound
 * statement prepared with Sql::once and run at once. User lookups share one SELECT joined to the
 * organisation, so every User carries its organisation's name, and userFrom reads the columns by
 * position in that order. Session and failure rows are keyed by hashes given as Latin-1 bytes,
 * which these functions store and compare exactly as passed.
 */
#include "storage/query.h"
#include "storage/rows.h"
#include "storage/store.h"

// Organisations, users, sessions and failed sign-ins.
namespace Store {

namespace {

// Ends with a space so a WHERE clause can be appended directly; its column order is the order
// userFrom reads.
const QByteArray userSelect = "SELECT u.id, u.org_id, u.email, u.name, o.name, u.password_hash FROM users u "
                              "JOIN organisations o ON o.id = u.org_id ";

User userFrom(const Sql::Statement &row)
{
    User user;
    user.id = row.integer(0);
    user.orgId = row.integer(1);
    user.email = row.text(2);
    user.name = row.text(3);
    user.orgName = row.text(4);
    // The hash is stored as text and read back as UTF-8 bytes, matching how createUser and
    // setPasswordHash write it.
    user.passwordHash = row.text(5).toUtf8();
    return user;
}

// Only the first row is turned into a User; any further rows are ignored.
std::optional<User> firstUser(Sql::Query &q)
{
    q->execute();
    if (!q->next())
        return std::nullopt;
    return userFrom(*q);
}

} // namespace

// Exact-name match; if several organisations share the name, it returns whichever row the database
// yields first.
std::optional<qint64> organisationByName(const QString &name)
{
    Sql::Query q = Sql::once("SELECT id FROM organisations WHERE name = ?");
    q->bind(0, name);
    q->execute();
    if (!q->next())
        return std::nullopt;
    return q->integer(0);
}

qint64 createOrganisation(const QString &name, double now)
{
    Sql::Query q = Sql::once("INSERT INTO organisations (name, created_at) VALUES (?, ?)");
    q->bind(0, name);
    q->bind(1, now);
    q->execute();
    return q->lastInsertId();
}

qint64 createUser(qint64 orgId, const QString &email, const QString &name, const QByteArray &passwordHash,
                  double now)
{
    Sql::Query q = Sql::once(
        "INSERT INTO users (org_id, email, name, password_hash, created_at) VALUES (?, ?, ?, ?, ?)");
    q->bind(0, orgId);
    q->bind(1, text(email));
    q->bind(2, text(name));
    q->bind(3, QString::fromUtf8(passwordHash));
    q->bind(4, now);
    q->execute();
    return q->lastInsertId();
}

std::optional<User> userByEmail(const QString &email)
{
    Sql::Query q = Sql::once(userSelect + "WHERE u.email = ?");
    q->bind(0, email);
    return firstUser(q);
}

std::optional<User> userById(qint64 id)
{
    Sql::Query q = Sql::once(userSelect + "WHERE u.id = ?");
    q->bind(0, id);
    return firstUser(q);
}

void setPasswordHash(qint64 userId, const QByteArray &passwordHash)
{
    Sql::Query q = Sql::once("UPDATE users SET password_hash = ? WHERE id = ?");
    q->bind(0, QString::fromUtf8(passwordHash));
    q->bind(1, userId);
    q->execute();
}

// Counts users across all organisations; DemoFleet::start uses it to choose between seeding and
// resuming.
bool hasAnyUser()
{
    Sql::Query q = Sql::once("SELECT COUNT(*) FROM users");
    q->execute();
    return q->next() && q->integer(0) > 0;
}

void createSession(const QByteArray &idHash, qint64 userId, double now)
{
    // A new session's last_seen starts equal to created_at, so both expiry limits count from
    // creation.
    Sql::Query q =
        Sql::once("INSERT INTO sessions (id_hash, user_id, created_at, last_seen) VALUES (?, ?, ?, ?)");
    q->bind(0, QString::fromLatin1(idHash));
    q->bind(1, userId);
    q->bind(2, now);
    q->bind(3, now);
    q->execute();
}

std::optional<Session> sessionByHash(const QByteArray &idHash)
{
    Sql::Query q = Sql::once("SELECT s.user_id, u.org_id, s.created_at, s.last_seen "
                             "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id_hash = ?");
    q->bind(0, QString::fromLatin1(idHash));
    q->execute();
    if (!q->next())
        return std::nullopt;
    // Columns are read as user id, organisation id, creation time and last-seen time, in the
    // SELECT's order.
    return Session{q->integer(0), q->integer(1), q->real(2), q->real(3)};
}

void touchSession(const QByteArray &idHash, double now)
{
    Sql::Query q = Sql::once("UPDATE sessions SET last_seen = ? WHERE id_hash = ?");
    q->bind(0, now);
    q->bind(1, QString::fromLatin1(idHash));
    q->execute();
}

void deleteSession(const QByteArray &idHash)
{
    Sql::Query q = Sql::once("DELETE FROM sessions WHERE id_hash = ?");
    q->bind(0, QString::fromLatin1(idHash));
    q->execute();
}

// Removes sessions idle since lastSeenBefore or created before createdBefore. liveSessionCount
// counts exactly the rows this condition would keep, given the same bounds.
void deleteSessionsBefore(double lastSeenBefore, double createdBefore)
{
    Sql::Query q = Sql::once("DELETE FROM sessions WHERE last_seen < ? OR created_at < ?");
    q->bind(0, lastSeenBefore);
    q->bind(1, createdBefore);
    q->execute();
}

qint64 liveSessionCount(double lastSeenAfter, double createdAfter)
{
    Sql::Query q = Sql::once("SELECT COUNT(*) FROM sessions WHERE last_seen >= ? AND created_at >= ?");
    q->bind(0, lastSeenAfter);
    q->bind(1, createdAfter);
    q->execute();
    return q->next() ? q->integer(0) : 0;
}

// nullopt means no failure is on record for the key.
std::optional<LoginFailures> loginFailures(const QByteArray &keyHash)
{
    Sql::Query q = Sql::once("SELECT failures, last_failure FROM login_failures WHERE key_hash = ?");
    q->bind(0, QString::fromLatin1(keyHash));
    q->execute();
    if (!q->next())
        return std::nullopt;
    return LoginFailures{int(q->integer(0)), q->real(1)};
}

void addLoginFailure(const QByteArray &keyHash, double now, double forgetBefore)
{
    // Upsert. A first failure inserts a count of 1, and a repeat adds one. If the previous failure
    // is older than forgetBefore, the count restarts at 1. Example: 4 failures with the last at
    // t=100 and forgetBefore 200 gives a count of 1 and last_failure = now.
    Sql::Query q =
        Sql::once("INSERT INTO login_failures (key_hash, failures, last_failure) VALUES (?, 1, ?) "
                  "ON CONFLICT (key_hash) DO UPDATE SET failures = CASE WHEN login_failures.last_failure < ? "
                  "THEN 1 ELSE login_failures.failures + 1 END, last_failure = excluded.last_failure");
    q->bind(0, QString::fromLatin1(keyHash));
    q->bind(1, now);
    q->bind(2, forgetBefore);
    q->execute();
}

void clearLoginFailures(const QByteArray &keyHash)
{
    Sql::Query q = Sql::once("DELETE FROM login_failures WHERE key_hash = ?");
    q->bind(0, QString::fromLatin1(keyHash));
    q->execute();
}

// Removes failure records whose last failure is older than the cut-off, whatever their count.
void deleteLoginFailuresBefore(double before)
{
    Sql::Query q = Sql::once("DELETE FROM login_failures WHERE last_failure < ?");
    q->bind(0, before);
    q->execute();
}

} // namespace Store
