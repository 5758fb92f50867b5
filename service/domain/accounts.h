#pragma once

#include "core/result.h"
#include "core/secrets.h"
#include "storage/store.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct ServiceContext;

// The signed-in operator behind a request.
struct Caller
{
    qint64 userId = 0;
    qint64 orgId = 0;
};

struct LoginResult
{
    bool ok = false;
    int retryAfterSeconds = 0; // > 0: refused unchecked, try again after this many seconds
    QByteArray sessionId;      // the cookie value; only its keyed hash is stored
    // A checked attempt that failed is answered no sooner than this long after it arrived,
    // whatever the account's hash cost: the time of a check at the service's cost, with a margin.
    double answerFloorSeconds = 0;
    std::optional<Store::User> user; // the account signed in, when ok
};

QString normalisedEmail(const QString &email);

// Computes the stand-in hash checked for unknown addresses and times it at `cost`, so that
// unknown addresses and accounts hashed at another cost are refused after the same time.
void prepareUnknownUserHash(Secrets::PasswordCost cost);
// The least time after which a checked sign-in that failed is answered; 0 until prepared.
double loginAnswerFloorSeconds();

// Checks the password and opens a new session; a session the client still held is ended.
// `clientAddress` is where the attempt came from, for the back-off.
LoginResult login(const ServiceContext &context, const QString &email, const QByteArray &password,
                  const QByteArray &previousSessionId, const QString &clientAddress, double now);
std::optional<Caller> callerForSession(const ServiceContext &context, const QByteArray &sessionId,
                                       double now);
void logout(const ServiceContext &context, const QByteArray &sessionId);
// The caller's account; none when it has gone since the session was checked.
std::optional<Store::User> userOf(const Caller &caller);
void purgeExpiredSessions(const ServiceContext &context, double now);

// Adds an operator, creating the organisation on first use. A storage failure comes back as a
// failure too.
Result<void> addUser(const QString &orgName, const QString &email, const QString &name,
                     const QByteArray &password, Secrets::PasswordCost cost, double now);
