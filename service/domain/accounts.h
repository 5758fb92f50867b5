#pragma once

#include "core/secrets.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

struct ServiceContext;

// Slows down repeated failed sign-ins for one address; the answer itself never changes.
class LoginThrottle
{
  public:
    // Delay before answering, after `failures` recent failed attempts for the address.
    static int delayMs(int failures);
    static constexpr double forgetAfterSeconds = 15 * 60;

    int delayFor(const QString &email, double now);
    void recordFailure(const QString &email, double now);
    void recordSuccess(const QString &email);

  private:
    struct Entry
    {
        int failures = 0;
        double last = 0;
    };
    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

// The signed-in operator behind a request.
struct Caller
{
    qint64 userId = 0;
    qint64 orgId = 0;
};

struct LoginResult
{
    bool ok = false;
    QByteArray sessionId; // the cookie value; only its keyed hash is stored
};

QString normalisedEmail(const QString &email);

// Computes the stand-in hash checked for unknown addresses, so they take as long as known ones.
void prepareUnknownUserHash(Secrets::PasswordCost cost);

// Checks the password and opens a new session; a session the client still held is ended.
LoginResult login(const ServiceContext &context, const QString &email, const QByteArray &password,
                  const QByteArray &previousSessionId, double now);
std::optional<Caller> callerForSession(const ServiceContext &context, const QByteArray &sessionId,
                                       double now);
void logout(const ServiceContext &context, const QByteArray &sessionId);
void purgeExpiredSessions(const ServiceContext &context, double now);

// Adds an operator, creating the organisation on first use. Returns an error text, empty on
// success.
QString addUser(const QString &orgName, const QString &email, const QString &name, const QByteArray &password,
                Secrets::PasswordCost cost, double now);
