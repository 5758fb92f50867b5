/*
 * Slows down password guessing by counting failures under three keys: the account, the client's
 * network (/24 for IPv4, /64 for IPv6) and the account-network pair. After a key's free failures,
 * each further failure doubles its wait, and a key's count restarts after forgetAfterSeconds of
 * quiet. With m_shared set, the counts live in the database under keyed hashes, so every instance
 * sees them. Without it, they live in three in-memory tables guarded by m_mutex. beginCheck and
 * endCheck separately cap the password checks in progress; each granted Check must be passed to
 * endCheck exactly once.
 */
#include "domain/loginthrottle.h"

#include "storage/database.h"
#include "storage/store.h"

#include <arpa/inet.h>

#include <cstring>

double LoginThrottle::backoffSeconds(int failures, int freeFailures, int maxSeconds)
{
    if (failures <= freeFailures)
        return 0;
    // With 3 free failures, the 4th failure waits 1 s, the 5th 2 s and the 6th 4 s. Capping the
    // doublings at 20 keeps the shift within an int before maxSeconds caps the wait.
    const int doublings = qMin(failures - freeFailures - 1, 20);
    return qMin(double(1 << doublings), double(maxSeconds));
}

namespace {

QString ipv4Network(in_addr address)
{
    // in_addr is in network byte order, so this zeroes the last octet: a.b.c.d becomes a.b.c.0/24.
    reinterpret_cast<unsigned char *>(&address)[3] = 0;
    char printed[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, printed, sizeof printed);
    return QLatin1String(printed) + QStringLiteral("/24");
}

} // namespace

QString LoginThrottle::networkOf(const QString &address)
{
    const QByteArray text = address.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1)
        return ipv4Network(v4);
    in6_addr v6{};
    // Text that parses as neither IPv4 nor IPv6 is returned unchanged and counts as a network of
    // its own.
    if (inet_pton(AF_INET6, text.constData(), &v6) != 1)
        return address;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) { // ::ffff:a.b.c.d is an IPv4 client
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return ipv4Network(v4);
    }
    // Zeroes the low 64 bits so that every address of one /64 shares a key.
    std::memset(&v6.s6_addr[8], 0, 8);
    char printed[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, printed, sizeof printed);
    return QLatin1String(printed) + QStringLiteral("/64");
}

LoginThrottle::Keys LoginThrottle::keysOf(const QString &account, const QString &address)
{
    const QString network = networkOf(address);
    // A line break cannot occur in a normalised e-mail address: no two pairs share a key.
    return Keys{account, network, account + QLatin1Char('\n') + network};
}

double LoginThrottle::waitIn(const Table &table, const QString &key, double now, int freeFailures,
                             int maxSeconds)
{
    const auto it = table.constFind(key);
    // A missing or stale entry gives no wait. Otherwise the wait is counted from the last failure
    // and never goes below zero.
    if (it == table.constEnd() || now - it->last > forgetAfterSeconds)
        return 0;
    return qMax(0.0, it->last + backoffSeconds(it->failures, freeFailures, maxSeconds) - now);
}

bool LoginThrottle::failedRecently(const Table &table, const QString &key, double now)
{
    const auto it = table.constFind(key);
    return it != table.constEnd() && now - it->last <= forgetAfterSeconds;
}

void LoginThrottle::fail(Table &table, const QString &key, double now)
{
    // A full table drops the entry whose last failure is oldest, found by a linear scan, before a
    // new key is added.
    if (table.size() >= capacity && !table.contains(key)) {
        auto stalest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->last < stalest->last)
                stalest = it;
        }
        table.erase(stalest);
    }
    Entry &entry = table[key];
    // Failures after a quiet spell start again at one.
    if (now - entry.last > forgetAfterSeconds)
        entry.failures = 0;
    ++entry.failures;
    entry.last = now;
}

namespace {

// The keys of the three kinds never meet: a network cannot pass for an account or a pair.
QByteArray storedKey(const Secrets::Keys &keys, const char *kind, const QString &key)
{
    return keys.loginLookup(QByteArray(kind) + ':' + key.toUtf8());
}

std::optional<Store::LoginFailures> recentStored(const QByteArray &keyHash, double now)
{
    std::optional<Store::LoginFailures> entry = Store::loginFailures(keyHash);
    if (entry && now - entry->last > LoginThrottle::forgetAfterSeconds)
        return std::nullopt;
    return entry;
}

double storedWait(const QByteArray &keyHash, double now, int freeFailures, int maxSeconds)
{
    const std::optional<Store::LoginFailures> entry = recentStored(keyHash, now);
    if (!entry)
        return 0;
    return qMax(0.0,
                entry->last + LoginThrottle::backoffSeconds(entry->failures, freeFailures, maxSeconds) - now);
}

} // namespace

double LoginThrottle::sharedWait(const Keys &keys, double now, int maxSeconds) const
{
    double wait =
        qMax(storedWait(storedKey(*m_shared, "pair", keys.pair), now, pairFreeFailures, maxSeconds),
             storedWait(storedKey(*m_shared, "address", keys.network), now, networkFreeFailures, maxSeconds));
    // The account's count delays a client only when its network has itself failed recently.
    // Guesses at an account from elsewhere then do not lock out its owner on a quiet network.
    if (sharedFailedRecently(keys.network, now)) {
        wait = qMax(wait, storedWait(storedKey(*m_shared, "account", keys.account), now, accountFreeFailures,
                                     maxSeconds));
    }
    return wait;
}

bool LoginThrottle::sharedFailedRecently(const QString &network, double now) const
{
    return recentStored(storedKey(*m_shared, "address", network), now).has_value();
}

void LoginThrottle::sharedFailure(const Keys &keys, double now)
{
    // All three counters are written in one transaction.
    Database::WriteTransaction transaction;
    for (const QByteArray &key :
         {storedKey(*m_shared, "pair", keys.pair), storedKey(*m_shared, "address", keys.network),
          storedKey(*m_shared, "account", keys.account)}) {
        Store::addLoginFailure(key, now, now - forgetAfterSeconds);
    }
    transaction.commit();
}

double LoginThrottle::waitFor(const QString &account, const QString &address, double now, int maxSeconds)
{
    const Keys keys = keysOf(account, address);
    if (m_shared)
        return sharedWait(keys, now, maxSeconds);
    std::lock_guard<std::mutex> lock(m_mutex);
    double wait = qMax(waitIn(m_pairs, keys.pair, now, pairFreeFailures, maxSeconds),
                       waitIn(m_networks, keys.network, now, networkFreeFailures, maxSeconds));
    if (failedRecently(m_networks, keys.network, now))
        wait = qMax(wait, waitIn(m_accounts, keys.account, now, accountFreeFailures, maxSeconds));
    return wait;
}

void LoginThrottle::recordFailure(const QString &account, const QString &address, double now)
{
    const Keys keys = keysOf(account, address);
    if (m_shared) {
        sharedFailure(keys, now);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    fail(m_pairs, keys.pair, now);
    fail(m_networks, keys.network, now);
    fail(m_accounts, keys.account, now);
}

// Only the pair is cleared. The counts for the network and the account stay, so one good login
// does not wipe the failures that others caused.
void LoginThrottle::recordSuccess(const QString &account, const QString &address)
{
    const Keys keys = keysOf(account, address);
    if (m_shared) {
        Database::WriteTransaction transaction;
        Store::clearLoginFailures(storedKey(*m_shared, "pair", keys.pair));
        transaction.commit();
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pairs.remove(keys.pair);
}

std::optional<LoginThrottle::Check> LoginThrottle::beginCheck(const QString &address, double now, int limit)
{
    Check check{networkOf(address), false};
    // In shared mode the database is read before the mutex is taken.
    check.suspect = m_shared ? sharedFailedRecently(check.network, now) : false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_shared)
        check.suspect = failedRecently(m_networks, check.network, now);
    // With a limit of 10, one network may have 5 checks and suspect networks 9 together. With a
    // limit of 1, both caps are 1. A refusal leaves every counter unchanged.
    const int perNetwork = qMax(1, limit / 2);
    const int forSuspects = qMax(1, limit - 1);
    if (m_checks >= limit || m_checksByNetwork.value(check.network) >= perNetwork ||
        (check.suspect && m_suspectChecks >= forSuspects)) {
        return std::nullopt;
    }
    ++m_checks;
    ++m_checksByNetwork[check.network];
    if (check.suspect)
        ++m_suspectChecks;
    return check;
}

void LoginThrottle::endCheck(const Check &check)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_checks;
    if (check.suspect)
        --m_suspectChecks;
    // A network's entry is removed when it reaches zero, so the map holds only networks with
    // checks in progress.
    if (--m_checksByNetwork[check.network] <= 0)
        m_checksByNetwork.remove(check.network);
}
