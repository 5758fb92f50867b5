#pragma once

#include "core/secrets.h"

#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

// Backs off repeated failed sign-ins without ever making a request wait: an attempt during a
// back-off is refused at once (429 with Retry-After). Failures are counted per network (an
// IPv4 /24 or an IPv6 /64, so that rotating addresses within one network count as one), per
// (account, network) pair, and per account across networks with a higher ceiling. The account
// ceiling only holds back networks that have failed themselves: the right password from a
// network that has not been guessing is always checked, however many others guess. Memory is
// bounded: each table keeps at most `capacity` keys, forgetting the stalest first.
class LoginThrottle
{
  public:
    static constexpr double forgetAfterSeconds = 15 * 60;
    static constexpr int pairFreeFailures = 4;     // a few slips cost nothing
    static constexpr int networkFreeFailures = 20; // several people may share one network
    static constexpr int accountFreeFailures = 50; // one account guessed at from many networks
    static constexpr int capacity = 4096;

    // Seconds of back-off after `failures` recent failures: none for the first `freeFailures`,
    // then 1 s, doubling up to `maxSeconds`.
    static double backoffSeconds(int failures, int freeFailures, int maxSeconds);
    // The network an address is counted under: "a.b.c.0/24", "x:x:x:x::/64"; a text that is no
    // address stands for itself.
    static QString networkOf(const QString &address);

    // Instances that share one database back off together: the failures are kept there, under
    // keyed hashes of the account and the network, instead of in this process.
    void shareThrough(const Secrets::Keys *keys) { m_shared = keys; }
    bool shared() const { return m_shared != nullptr; }

    // Seconds until an attempt for this account from this address is checked again; 0: now.
    double waitFor(const QString &account, const QString &address, double now, int maxSeconds);
    void recordFailure(const QString &account, const QString &address, double now);
    // The pair starts afresh; the account's count across networks is left to fade.
    void recordSuccess(const QString &account, const QString &address);

    // At most `limit` password checks run at once, so guessing cannot take every worker; and
    // fairly: one network holds at most half of them, and networks that have failed recently
    // leave one free for the others, so guessers cannot crowd out a clean sign-in.
    struct Check
    {
        QString network;
        bool suspect = false; // the network has failed recently
    };
    std::optional<Check> beginCheck(const QString &address, double now, int limit);
    void endCheck(const Check &check);

  private:
    struct Entry
    {
        int failures = 0;
        double last = 0;
    };
    using Table = QHash<QString, Entry>;
    struct Keys
    {
        QString account;
        QString network;
        QString pair;
    };
    static Keys keysOf(const QString &account, const QString &address);
    static double waitIn(const Table &table, const QString &key, double now, int freeFailures,
                         int maxSeconds);
    static bool failedRecently(const Table &table, const QString &key, double now);
    static void fail(Table &table, const QString &key, double now);

    double sharedWait(const Keys &keys, double now, int maxSeconds) const;
    bool sharedFailedRecently(const QString &network, double now) const;
    void sharedFailure(const Keys &keys, double now);

    const Secrets::Keys *m_shared = nullptr;
    std::mutex m_mutex;
    Table m_accounts;
    Table m_networks;
    Table m_pairs;
    int m_checks = 0;
    int m_suspectChecks = 0;
    QHash<QString, int> m_checksByNetwork;
};
