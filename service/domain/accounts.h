#pragma once

#include "core/result.h"
#include "core/secrets.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

struct ServiceContext;

// Backs off repeated failed sign-ins, per account and per client address, without ever making a
// request wait: an attempt during a back-off is refused at once (429 with Retry-After). Memory
// is bounded: each table keeps at most `capacity` keys, forgetting the stalest first.
class LoginThrottle
{
  public:
    static constexpr double forgetAfterSeconds = 15 * 60;
    static constexpr int accountFreeFailures = 4;  // a few slips cost nothing
    static constexpr int addressFreeFailures = 20; // several people may share one address
    static constexpr int capacity = 4096;

    // Seconds of back-off after `failures` recent failures: none for the first `freeFailures`,
    // then 1 s, doubling up to `maxSeconds`.
    static double backoffSeconds(int failures, int freeFailures, int maxSeconds);

    // Instances that share one database back off together: the failures are kept there, under
    // keyed hashes of the account and the address, instead of in this process.
    void shareThrough(const Secrets::Keys *keys) { m_shared = keys; }
    bool shared() const { return m_shared != nullptr; }

    // Seconds until an attempt for this account from this address is checked again; 0: now.
    double waitFor(const QString &account, const QString &address, double now, int maxSeconds);
    void recordFailure(const QString &account, const QString &address, double now);
    void recordSuccess(const QString &account);

    // At most `limit` password checks run at once, so guessing cannot take every worker.
    bool beginCheck(int limit);
    void endCheck();

  private:
    struct Entry
    {
        int failures = 0;
        double last = 0;
    };
    using Table = QHash<QString, Entry>;
    static double waitIn(const Table &table, const QString &key, double now, int freeFailures,
                         int maxSeconds);
    static void fail(Table &table, const QString &key, double now);

    double sharedWait(const QString &account, const QString &address, double now, int maxSeconds) const;
    void sharedFailure(const QString &account, const QString &address, double now);

    const Secrets::Keys *m_shared = nullptr;
    std::mutex m_mutex;
    Table m_accounts;
    Table m_addresses;
    int m_checks = 0;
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
    int retryAfterSeconds = 0; // > 0: refused unchecked, try again after this many seconds
    QByteArray sessionId;      // the cookie value; only its keyed hash is stored
    // A checked attempt that failed is answered no sooner than this long after it arrived,
    // whatever the account's hash cost: the time of a check at the service's cost, with a margin.
    double answerFloorSeconds = 0;
};

QString normalisedEmail(const QString &email);

// Computes the stand-in hash checked for unknown addresses and times it at `cost`, so that
// unknown addresses and accounts hashed at another cost are refused after the same time.
void prepareUnknownUserHash(Secrets::PasswordCost cost);

// Checks the password and opens a new session; a session the client still held is ended.
// `clientAddress` is where the attempt came from, for the back-off.
LoginResult login(const ServiceContext &context, const QString &email, const QByteArray &password,
                  const QByteArray &previousSessionId, const QString &clientAddress, double now);
std::optional<Caller> callerForSession(const ServiceContext &context, const QByteArray &sessionId,
                                       double now);
void logout(const ServiceContext &context, const QByteArray &sessionId);
void purgeExpiredSessions(const ServiceContext &context, double now);

// Adds an operator, creating the organisation on first use. A storage failure comes back as a
// failure too.
Result<void> addUser(const QString &orgName, const QString &email, const QString &name,
                     const QByteArray &password, Secrets::PasswordCost cost, double now);
