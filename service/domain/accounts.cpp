#include "domain/accounts.h"

#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QElapsedTimer>

#include <cmath>

namespace {

QByteArray unknownUserHash;
std::once_flag unknownUserHashOnce;
double answerFloor = 0;

// Sessions are touched at most this often: a second is the grain of the idle expiry.
constexpr double touchIntervalSeconds = 1;

// Holds one of the throttle's password-check slots.
class CheckSlot
{
  public:
    CheckSlot(LoginThrottle &throttle, int limit)
        : m_throttle(throttle)
        , m_held(throttle.beginCheck(limit))
    {}
    ~CheckSlot()
    {
        if (m_held)
            m_throttle.endCheck();
    }
    CheckSlot(const CheckSlot &) = delete;
    CheckSlot &operator=(const CheckSlot &) = delete;
    bool held() const { return m_held; }

  private:
    LoginThrottle &m_throttle;
    bool m_held;
};

} // namespace

double LoginThrottle::backoffSeconds(int failures, int freeFailures, int maxSeconds)
{
    if (failures <= freeFailures)
        return 0;
    const int doublings = qMin(failures - freeFailures - 1, 20);
    return qMin(double(1 << doublings), double(maxSeconds));
}

double LoginThrottle::waitIn(const Table &table, const QString &key, double now, int freeFailures,
                             int maxSeconds)
{
    const auto it = table.constFind(key);
    if (it == table.constEnd() || now - it->last > forgetAfterSeconds)
        return 0;
    return qMax(0.0, it->last + backoffSeconds(it->failures, freeFailures, maxSeconds) - now);
}

void LoginThrottle::fail(Table &table, const QString &key, double now)
{
    if (table.size() >= capacity && !table.contains(key)) {
        auto stalest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->last < stalest->last)
                stalest = it;
        }
        table.erase(stalest);
    }
    Entry &entry = table[key];
    if (now - entry.last > forgetAfterSeconds)
        entry.failures = 0;
    ++entry.failures;
    entry.last = now;
}

namespace {

// The keys of the two kinds never meet: an address cannot pass for an account.
QByteArray accountKey(const Secrets::Keys &keys, const QString &account)
{
    return keys.loginLookup("account:" + account.toUtf8());
}

QByteArray addressKey(const Secrets::Keys &keys, const QString &address)
{
    return keys.loginLookup("address:" + address.toUtf8());
}

double storedWait(const QByteArray &keyHash, double now, int freeFailures, int maxSeconds)
{
    const std::optional<Store::LoginFailures> entry = Store::loginFailures(keyHash);
    if (!entry || now - entry->last > LoginThrottle::forgetAfterSeconds)
        return 0;
    return qMax(0.0,
                entry->last + LoginThrottle::backoffSeconds(entry->failures, freeFailures, maxSeconds) - now);
}

} // namespace

double LoginThrottle::sharedWait(const QString &account, const QString &address, double now,
                                 int maxSeconds) const
{
    return qMax(storedWait(accountKey(*m_shared, account), now, accountFreeFailures, maxSeconds),
                storedWait(addressKey(*m_shared, address), now, addressFreeFailures, maxSeconds));
}

void LoginThrottle::sharedFailure(const QString &account, const QString &address, double now)
{
    Database::WriteTransaction transaction;
    Store::addLoginFailure(accountKey(*m_shared, account), now, now - forgetAfterSeconds);
    Store::addLoginFailure(addressKey(*m_shared, address), now, now - forgetAfterSeconds);
    transaction.commit();
}

double LoginThrottle::waitFor(const QString &account, const QString &address, double now, int maxSeconds)
{
    if (m_shared)
        return sharedWait(account, address, now, maxSeconds);
    std::lock_guard<std::mutex> lock(m_mutex);
    return qMax(waitIn(m_accounts, account, now, accountFreeFailures, maxSeconds),
                waitIn(m_addresses, address, now, addressFreeFailures, maxSeconds));
}

void LoginThrottle::recordFailure(const QString &account, const QString &address, double now)
{
    if (m_shared) {
        sharedFailure(account, address, now);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    fail(m_accounts, account, now);
    fail(m_addresses, address, now);
}

void LoginThrottle::recordSuccess(const QString &account)
{
    if (m_shared) {
        Database::WriteTransaction transaction;
        Store::clearLoginFailures(accountKey(*m_shared, account));
        transaction.commit();
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts.remove(account);
}

bool LoginThrottle::beginCheck(int limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_checks >= limit)
        return false;
    ++m_checks;
    return true;
}

void LoginThrottle::endCheck()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_checks;
}

QString normalisedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

void prepareUnknownUserHash(Secrets::PasswordCost cost)
{
    std::call_once(unknownUserHashOnce, [cost] {
        // Hashing costs what a check costs. Half again as margin, so that an account hashed
        // more cheaply (before the cost was raised) answers no sooner than an unknown address.
        QElapsedTimer timer;
        timer.start();
        unknownUserHash = Secrets::hashPassword(Secrets::randomToken(), cost);
        answerFloor = timer.nsecsElapsed() / 1e9 * 1.5;
    });
}

LoginResult login(const ServiceContext &context, const QString &email, const QByteArray &password,
                  const QByteArray &previousSessionId, const QString &clientAddress, double now)
{
    const QString address = normalisedEmail(email);
    const Settings &settings = context.settings;
    const double wait =
        context.throttle.waitFor(address, clientAddress, now, settings.loginBackoffMaxSeconds);
    LoginResult refusedUnchecked;
    refusedUnchecked.retryAfterSeconds = 1;
    if (wait > 0) {
        refusedUnchecked.retryAfterSeconds = int(std::ceil(wait));
        return refusedUnchecked;
    }
    const CheckSlot slot(context.throttle, settings.loginChecksAtOnce);
    if (!slot.held())
        return refusedUnchecked;

    prepareUnknownUserHash(context.settings.passwordCost);
    LoginResult refused;
    refused.answerFloorSeconds = answerFloor;
    const std::optional<Store::User> user = Store::userByEmail(address);
    // An unknown address costs one hash check too, so timing tells nothing.
    const bool verified = Secrets::verifyPassword(user ? user->passwordHash : unknownUserHash, password);
    if (!user || !verified) {
        context.throttle.recordFailure(address, clientAddress, now);
        return refused;
    }
    context.throttle.recordSuccess(address);

    LoginResult result;
    result.ok = true;
    result.sessionId = Secrets::randomToken(32);
    const bool rehash = Secrets::needsRehash(user->passwordHash, context.settings.passwordCost);
    const QByteArray newHash =
        rehash ? Secrets::hashPassword(password, context.settings.passwordCost) : QByteArray();

    Database::WriteTransaction transaction;
    if (!previousSessionId.isEmpty())
        Store::deleteSession(context.keys.sessionLookup(previousSessionId));
    Store::createSession(context.keys.sessionLookup(result.sessionId), user->id, now);
    if (!newHash.isEmpty())
        Store::setPasswordHash(user->id, newHash);
    transaction.commit();
    return result;
}

std::optional<Caller> callerForSession(const ServiceContext &context, const QByteArray &sessionId, double now)
{
    if (sessionId.isEmpty())
        return std::nullopt;
    const QByteArray idHash = context.keys.sessionLookup(sessionId);
    const std::optional<Store::Session> session = Store::sessionByHash(idHash);
    if (!session)
        return std::nullopt;
    const bool idle = now - session->lastSeen > context.settings.sessionIdleSeconds;
    const bool tooOld = now - session->createdAt > context.settings.sessionMaxSeconds;
    if (idle || tooOld) {
        Database::WriteTransaction transaction;
        Store::deleteSession(idHash);
        transaction.commit();
        return std::nullopt;
    }
    if (now - session->lastSeen >= touchIntervalSeconds) {
        Database::WriteTransaction transaction;
        Store::touchSession(idHash, now);
        transaction.commit();
    }
    return Caller{session->userId, session->orgId};
}

void logout(const ServiceContext &context, const QByteArray &sessionId)
{
    Database::WriteTransaction transaction;
    Store::deleteSession(context.keys.sessionLookup(sessionId));
    transaction.commit();
}

void purgeExpiredSessions(const ServiceContext &context, double now)
{
    Database::WriteTransaction transaction;
    Store::deleteSessionsBefore(now - context.settings.sessionIdleSeconds,
                                now - context.settings.sessionMaxSeconds);
    if (context.throttle.shared())
        Store::deleteLoginFailuresBefore(now - LoginThrottle::forgetAfterSeconds);
    transaction.commit();
}

Result<void> addUser(const QString &orgName, const QString &email, const QString &name,
                     const QByteArray &password, Secrets::PasswordCost cost, double now)
{
    const QString address = normalisedEmail(email);
    if (!address.contains(QLatin1Char('@')))
        return Result<void>::failure(QStringLiteral("the e-mail address needs an @"));
    if (orgName.trimmed().isEmpty())
        return Result<void>::failure(QStringLiteral("the organisation needs a name"));
    if (password.isEmpty())
        return Result<void>::failure(QStringLiteral("the password is empty"));
    const QByteArray hash = Secrets::hashPassword(password, cost);
    if (hash.isEmpty())
        return Result<void>::failure(QStringLiteral("cannot hash the password (out of memory?)"));

    try {
        Database::WriteTransaction transaction;
        if (Store::userByEmail(address))
            return Result<void>::failure(QStringLiteral("%1 already has an account").arg(address));
        const std::optional<qint64> existing = Store::organisationByName(orgName.trimmed());
        const qint64 orgId = existing ? *existing : Store::createOrganisation(orgName.trimmed(), now);
        Store::createUser(orgId, address, name.trimmed(), hash, now);
        transaction.commit();
    } catch (const std::exception &error) {
        return Result<void>::failure(QString::fromUtf8(error.what()));
    }
    return {};
}
