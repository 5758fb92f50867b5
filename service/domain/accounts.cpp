#include "domain/accounts.h"

#include "core/log.h"
#include "domain/loginthrottle.h"
#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QElapsedTimer>

#include <atomic>
#include <cmath>
#include <functional>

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
    CheckSlot(LoginThrottle &throttle, const QString &address, double now, int limit)
        : m_throttle(throttle)
        , m_check(throttle.beginCheck(address, now, limit))
    {}
    ~CheckSlot()
    {
        if (m_check)
            m_throttle.endCheck(*m_check);
    }
    CheckSlot(const CheckSlot &) = delete;
    CheckSlot &operator=(const CheckSlot &) = delete;
    bool held() const { return m_check.has_value(); }

  private:
    LoginThrottle &m_throttle;
    const std::optional<LoginThrottle::Check> m_check;
};

// A session write that a read must not depend on: when storage takes no writes (a full disk),
// the read is served all the same. Logged once, until such a write succeeds again.
std::atomic<bool> sessionWritesFailing{false};

void bestEffortWrite(const std::function<void()> &write, Database::WriteScope scope = {})
{
    try {
        Database::WriteTransaction transaction(scope);
        write();
        transaction.commit();
        sessionWritesFailing = false;
    } catch (const Database::StorageUnwritable &error) {
        if (!sessionWritesFailing.exchange(true))
            Log::line(QStringLiteral("sessions are not touched: %1").arg(QString::fromUtf8(error.what())));
    }
}

} // namespace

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

double loginAnswerFloorSeconds()
{
    return answerFloor;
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
    const CheckSlot slot(context.throttle, clientAddress, now, settings.loginChecksAtOnce);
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
    context.throttle.recordSuccess(address, clientAddress);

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
    result.user = user;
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
        // Ended whether or not storage takes the deletion now; the clean-up removes it later.
        bestEffortWrite([&idHash] { Store::deleteSession(idHash); });
        return std::nullopt;
    }
    // A request that touches the session must not wait for the disk or for other writers: a
    // touch lost in a crash only ends the session up to a second sooner.
    if (now - session->lastSeen >= touchIntervalSeconds)
        bestEffortWrite([&idHash, now] { Store::touchSession(idHash, now); }, Database::writeThatMayBeLost());
    return Caller{session->userId, session->orgId};
}

void logout(const ServiceContext &context, const QByteArray &sessionId)
{
    Database::WriteTransaction transaction;
    Store::deleteSession(context.keys.sessionLookup(sessionId));
    transaction.commit();
}

std::optional<Store::User> userOf(const Caller &caller)
{
    return Store::userById(caller.userId);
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
