/*
 * Keeps the broker's device clients in step with the sites by sending dynamic-security commands
 * and blocking until the broker answers them. start opens a connection of its own whose library
 * thread runs the two callbacks: onConnect subscribes to the response topic and marks the
 * connection usable, and onResponse keeps the answer whose correlation matches the message in
 * flight. send, used by grant and grantAll, tags the commands with a fresh correlation, waits for
 * the subscription, publishes and then waits for the answer. m_sendMutex lets one send run at a
 * time, and m_mutex guards the state shared with the callbacks.
 */
#include "mqtt/deviceaccess.h"

#include "core/log.h"
#include "core/secrets.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <mosquitto.h>

#include <chrono>

namespace {

const char controlTopic[] = "$CONTROL/dynamic-security/v1";
const char responseTopic[] = "$CONTROL/dynamic-security/v1/response";
// Used for each of the two waits in send separately, so one send can block for about twenty
// seconds.
constexpr auto answerWait = std::chrono::seconds(10);

QJsonObject command(const char *name, QJsonObject members)
{
    // members is taken by value, so the command name goes into a copy and the caller's object is
    // left as it was.
    members.insert(QStringLiteral("command"), QLatin1String(name));
    return members;
}

// Answers that only say the client or role was there already: the grant still holds.
bool harmless(const QString &error)
{
    // An empty error means success. The two phrases cover an existing role or client, so granting
    // a site that is already known again does not fail.
    return error.isEmpty() || error.contains(QLatin1String("already exists")) ||
           error.contains(QLatin1String("already has"));
}

} // namespace

DeviceAccess::DeviceAccess(Broker::Endpoint endpoint)
    : m_endpoint(std::move(endpoint))
{}

DeviceAccess::~DeviceAccess()
{
    stop();
}

Result<void> DeviceAccess::start()
{
    Broker::initLibrary();
    // A random suffix gives each start its own client id.
    const QByteArray clientId = "korvex-access-" + Secrets::randomToken(8);
    // The true asks for a clean session. this is the userdata that the callbacks below cast back,
    // which is why copying is deleted.
    m_handle = mosquitto_new(clientId.constData(), true, this);
    if (!m_handle)
        return Result<void>::failure(QStringLiteral("cannot create an MQTT client"));
    if (const Result<void> configured = Broker::configure(m_handle, m_endpoint); !configured)
        return configured;
    mosquitto_connect_callback_set(m_handle, [](mosquitto *, void *self, int rc) {
        static_cast<DeviceAccess *>(self)->onConnect(rc);
    });
    mosquitto_message_callback_set(m_handle, [](mosquitto *, void *self, const mosquitto_message *message) {
        static_cast<DeviceAccess *>(self)->onResponse(message);
    });
    // Reconnects start after 1 second and back off exponentially up to 10 seconds.
    mosquitto_reconnect_delay_set(m_handle, 1, 10, true);
    const QByteArray host = m_endpoint.host.toUtf8();
    // A failed first connect is only logged; start still succeeds and leaves the retrying to the
    // client thread started next.
    if (const int rc = mosquitto_connect_async(m_handle, host.constData(), m_endpoint.port, 30); rc != MOSQ_ERR_SUCCESS)
        Log::line(QStringLiteral("MQTT: cannot reach the broker yet (%1); retrying")
                      .arg(QString::fromUtf8(mosquitto_strerror(rc))));
    if (mosquitto_loop_start(m_handle) != MOSQ_ERR_SUCCESS)
        return Result<void>::failure(QStringLiteral("cannot start the MQTT client thread"));
    return {};
}

void DeviceAccess::stop()
{
    if (!m_handle)
        return;
    mosquitto_disconnect(m_handle);
    // The disconnect comes first so that loop_stop, which does not force the thread, can return.
    // The handle is destroyed only after its thread has ended.
    mosquitto_loop_stop(m_handle, false);
    mosquitto_destroy(m_handle);
    m_handle = nullptr;
}

void DeviceAccess::onConnect(int rc)
{
    if (rc != 0) {
        Log::line(QStringLiteral("MQTT: the broker refused the service's sign-in (%1)")
                      .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // The broker handles this client's packets in order: the subscription holds before any
    // command sent after it is answered.
    mosquitto_subscribe(m_handle, nullptr, responseTopic, 1);
    std::lock_guard lock(m_mutex);
    // Wakes a send that is waiting for the subscription.
    m_subscribed = true;
    m_changed.notify_all();
}

void DeviceAccess::onResponse(const mosquitto_message *message)
{
    // A payload that is not JSON gives an empty object and so no responses, and it is ignored like
    // a stale answer.
    const QJsonObject reply =
        QJsonDocument::fromJson(QByteArray(static_cast<const char *>(message->payload), message->payloadlen))
            .object();
    const QJsonArray responses = reply.value(QLatin1String("responses")).toArray();
    std::lock_guard lock(m_mutex);
    // Only the first response is checked: send tags every command of a message with the same
    // correlation. Answers to an earlier message that timed out are dropped.
    if (responses.isEmpty() ||
        responses.first().toObject().value(QLatin1String("correlationData")).toString().toLatin1() != m_awaited)
        return;
    m_responses = responses;
    m_changed.notify_all();
}

QJsonArray DeviceAccess::grantCommands(qint64 siteId, const QByteArray &token)
{
    // For site 7 this builds the role "site-7", which may only publish to
    // "korvex/sites/7/readings", and the client "site-7", which holds that role and has the token
    // as its password. The role is created before the client that lists it.
    const QString user = userOf(siteId);
    const QJsonObject publishOwn{{QStringLiteral("acltype"), QStringLiteral("publishClientSend")},
                                 {QStringLiteral("topic"), topicOf(siteId)},
                                 {QStringLiteral("allow"), true}};
    const QJsonObject roleOnly{{QStringLiteral("rolename"), user}};
    const QJsonObject userOnly{{QStringLiteral("username"), user}};
    QJsonObject withPassword = userOnly;
    withPassword.insert(QStringLiteral("password"), QString::fromLatin1(token));
    QJsonObject roleWithAcl = roleOnly;
    roleWithAcl.insert(QStringLiteral("acls"), QJsonArray{publishOwn});
    QJsonObject client = withPassword;
    client.insert(QStringLiteral("roles"), QJsonArray{roleOnly});
    // Created if new; for a client that exists already (a broker that outlived a database), the
    // password is set again so that it matches the site as it is now.
    return {command("createRole", roleWithAcl), command("createClient", client),
            command("setClientPassword", withPassword)};
}

Result<void> DeviceAccess::grant(qint64 siteId, const QByteArray &token)
{
    return send(grantCommands(siteId, token));
}

Result<void> DeviceAccess::grantAll(const QList<QPair<qint64, QByteArray>> &sites)
{
    // Flushes after every 40th site and after the last: 95 sites go out as 40, 40 and 15 sites,
    // three commands each. An empty list sends nothing. The first failed message ends the call,
    // and earlier batches stay granted.
    constexpr int sitesPerMessage = 40;
    QJsonArray commands;
    for (int i = 0; i < sites.size(); ++i) {
        for (const QJsonValue &one : grantCommands(sites[i].first, sites[i].second))
            commands.append(one);
        if ((i + 1) % sitesPerMessage == 0 || i + 1 == sites.size()) {
            if (const Result<void> sent = send(commands); !sent)
                return sent;
            commands = QJsonArray();
        }
    }
    return {};
}

Result<void> DeviceAccess::send(const QJsonArray &commands)
{
    // Held for the whole exchange, so only one correlation is ever awaited.
    std::lock_guard sending(m_sendMutex);
    const QByteArray correlation = Secrets::randomToken(12);
    QJsonArray tagged;
    for (const QJsonValue &one : commands) {
        QJsonObject object = one.toObject();
        object.insert(QStringLiteral("correlationData"), QString::fromLatin1(correlation));
        tagged.append(object);
    }
    std::unique_lock lock(m_mutex);
    // The wait for the subscription comes before the publish, so an answer cannot arrive while
    // nobody listens for it.
    if (!m_changed.wait_for(lock, answerWait, [this] { return m_subscribed; }))
        return Result<void>::failure(QStringLiteral("the MQTT broker is not reachable"));
    // The awaited correlation is set and the old answer cleared before publishing. The lock is
    // then released so that onResponse can take it when the answer arrives.
    m_awaited = correlation;
    m_responses.reset();
    lock.unlock();
    const QByteArray payload =
        QJsonDocument(QJsonObject{{QStringLiteral("commands"), tagged}}).toJson(QJsonDocument::Compact);
    const int rc = mosquitto_publish(m_handle, nullptr, controlTopic, int(payload.size()), payload.constData(), 1,
                                     false);
    if (rc != MOSQ_ERR_SUCCESS)
        return Result<void>::failure(
            QStringLiteral("cannot send to the MQTT broker: %1").arg(QString::fromUtf8(mosquitto_strerror(rc))));
    lock.lock();
    // The predicate sees an answer that arrived before this wait began, so a quick broker reply is
    // not missed.
    if (!m_changed.wait_for(lock, answerWait, [this] { return m_responses.has_value(); }))
        return Result<void>::failure(QStringLiteral("the MQTT broker did not answer a device access change"));
    // Any response with an error that is not harmless fails the whole call, naming that response's
    // command.
    for (const QJsonValue &response : *m_responses) {
        const QString error = response.toObject().value(QLatin1String("error")).toString();
        if (!harmless(error))
            return Result<void>::failure(QStringLiteral("the MQTT broker refused %1: %2")
                                             .arg(response.toObject().value(QLatin1String("command")).toString(), error));
    }
    return {};
}
