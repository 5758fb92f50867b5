/*
 * Registers the sign-in, sign-out and current-user routes. Login checks the body's shape, hands
 * the attempt to login(), and on success sets a session cookie; logout ends the session and tells
 * the browser to drop the cookie; me describes the signed-in user.
 */
#include "core/clock.h"
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

#include <QJsonValue>

namespace Http {

namespace {

std::string sessionCookie(const QByteArray &value, bool secure, bool expire)
{
    // The cookie is scoped to the API path, hidden from page scripts and sent only with same-site
    // requests.
    std::string cookie = std::string(sessionCookieName) + '=' + value.toStdString() + "; Path=" + apiBase +
                         "; HttpOnly; SameSite=Strict";
    // Secure is added only when the request itself came over a secure connection, so sign-in over
    // plain HTTP still gets a cookie.
    if (secure)
        cookie += "; Secure";
    // Max-Age=0 makes the browser discard the cookie at once; logout uses it.
    if (expire)
        cookie += "; Max-Age=0";
    return cookie;
}

QJsonObject userJson(const Store::User &user)
{
    return QJsonObject{
        {QStringLiteral("email"), user.email},
        {QStringLiteral("name"), user.name},
        {QStringLiteral("org"), user.orgName},
    };
}

} // namespace

void addAuthRoutes(Router &router)
{
    const ServiceContext &context = router.context();

    router.publicPost(std::string(apiBase) + "/auth/login", [&context](const Request &request) {
        const std::optional<QJsonObject> body = jsonObjectBody(request);
        const QJsonValue email = body ? body->value(QLatin1String("email")) : QJsonValue();
        const QJsonValue password = body ? body->value(QLatin1String("password")) : QJsonValue();
        // A missing or non-object body, or a field that is not a string, gets 400 before login()
        // runs.
        if (!email.isString() || !password.isString())
            return error(400, QStringLiteral("send an object with \"email\" and \"password\""));

        const LoginResult result =
            login(context, email.toString(), password.toString().toUtf8(), sessionCookieOf(request),
                  QString::fromStdString(request.clientAddress), nowSeconds());
        // Throttling is checked before the outcome: a throttled attempt answers 429 with the wait
        // in seconds in Retry-After.
        if (result.retryAfterSeconds > 0) {
            Reply reply = error(429, QStringLiteral("too many sign-in attempts, try again later"));
            reply.headers.emplace_back("Retry-After", std::to_string(result.retryAfterSeconds));
            return reply;
        }
        // Unknown address and wrong password get the very same answer, after the same time.
        if (!result.ok) {
            Reply refused = error(401, QStringLiteral("invalid email or password"));
            // The answer floor from login() travels on the reply, which is held back until then.
            refused.notBeforeSeconds = result.answerFloorSeconds;
            return refused;
        }

        // A success without a user record still answers 200, with an empty user object.
        Reply reply = json(200, QJsonObject{{QStringLiteral("ok"), true},
                                            {QStringLiteral("user"), result.user ? userJson(*result.user) : QJsonObject()}});
        reply.headers.emplace_back("Set-Cookie", sessionCookie(result.sessionId, request.secure, false));
        return reply;
    });

    router.post("auth/logout", [&context](const Caller &, const Request &request) {
        logout(context, sessionCookieOf(request));
        Reply reply = json(200, QJsonObject{{QStringLiteral("ok"), true}});
        // An empty value with Max-Age=0 expires the session cookie, sent on every logout whatever
        // logout() found.
        reply.headers.emplace_back("Set-Cookie", sessionCookie(QByteArray(), request.secure, true));
        return reply;
    });

    router.get("me", [](const Caller &caller, const Request &) {
        const std::optional<Store::User> user = userOf(caller);
        // When userOf finds no user for the caller, the reply is unauthorised.
        if (!user)
            return unauthorised();
        return json(200, QJsonObject{{QStringLiteral("user"), userJson(*user)}});
    });
}

} // namespace Http
