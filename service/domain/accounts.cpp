#include "domain/accounts.h"

#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/store.h"

#include <chrono>
#include <thread>

namespace {

QByteArray unknownUserHash;
std::once_flag unknownUserHashOnce;

// Bounds the throttle's memory when many addresses fail at once.
constexpr int maxTrackedAddresses = 10000;

// Sessions are touched at most this often, so reading pages does not turn into writes.
constexpr double touchIntervalSeconds = 60;

} // namespace

int LoginThrottle::delayMs(int failures)
{
    if (failures <= 1)
        return 0;
    const int doublings = qMin(failures - 2, 4);
    return 250 << doublings; // 250 ms, 500 ms … at most 4 s
}

int LoginThrottle::delayFor(const QString &email, double now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.constFind(email);
    if (it == m_entries.constEnd() || now - it->last > forgetAfterSeconds)
        return 0;
    return delayMs(it->failures);
}

void LoginThrottle::recordFailure(const QString &email, double now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.size() >= maxTrackedAddresses && !m_entries.contains(email)) {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (now - it->last > forgetAfterSeconds)
                it = m_entries.erase(it);
            else
                ++it;
        }
        if (m_entries.size() >= maxTrackedAddresses) {
            auto oldest = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->last < oldest->last)
                    oldest = it;
            }
            m_entries.erase(oldest);
        }
    }
    Entry &entry = m_entries[email];
    if (now - entry.last > forgetAfterSeconds)
        entry.failures = 0;
    ++entry.failures;
    entry.last = now;
}

void LoginThrottle::recordSuccess(const QString &email)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.remove(email);
}

QString normalisedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

void prepareUnknownUserHash(Secrets::PasswordCost cost)
{
    std::call_once(unknownUserHashOnce,
                   [cost] { unknownUserHash = Secrets::hashPassword(Secrets::randomToken(), cost); });
}

LoginResult login(const ServiceContext &context, const QString &email, const QByteArray &password,
                  const QByteArray &previousSessionId, double now)
{
    const QString address = normalisedEmail(email);
    const int delay = context.throttle.delayFor(address, now);
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    prepareUnknownUserHash(context.settings.passwordCost);
    const std::optional<Store::User> user = Store::userByEmail(address);
    // An unknown address costs one hash check too, so timing tells nothing.
    const bool verified = Secrets::verifyPassword(user ? user->passwordHash : unknownUserHash, password);
    if (!user || !verified) {
        context.throttle.recordFailure(address, now);
        return {};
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
    if (now - session->lastSeen > touchIntervalSeconds) {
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
    transaction.commit();
}

QString addUser(const QString &orgName, const QString &email, const QString &name, const QByteArray &password,
                Secrets::PasswordCost cost, double now)
{
    const QString address = normalisedEmail(email);
    if (!address.contains(QLatin1Char('@')))
        return QStringLiteral("the e-mail address needs an @");
    if (orgName.trimmed().isEmpty())
        return QStringLiteral("the organisation needs a name");
    if (password.isEmpty())
        return QStringLiteral("the password is empty");
    const QByteArray hash = Secrets::hashPassword(password, cost);
    if (hash.isEmpty())
        return QStringLiteral("cannot hash the password (out of memory?)");

    Database::WriteTransaction transaction;
    if (Store::userByEmail(address))
        return QStringLiteral("%1 already has an account").arg(address);
    const std::optional<qint64> existing = Store::organisationByName(orgName.trimmed());
    const qint64 orgId = existing ? *existing : Store::createOrganisation(orgName.trimmed(), now);
    Store::createUser(orgId, address, name.trimmed(), hash, now);
    transaction.commit();
    return {};
}
