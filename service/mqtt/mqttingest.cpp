/*
 * Subscribes the service to device readings on the broker and stores each message through the same
 * Readings::ingest that HTTP devices use. start resolves the endpoint, starts a DeviceAccess that
 * grants every existing site's device, and hooks siteCreated into the context so that new sites
 * are granted too. It then creates a persistent-session client whose network loop runs on
 * m_thread. onMessage runs on that thread and maps the topic to a site through the m_sites cache,
 * reloading from the store on a miss. m_sitesMutex guards that cache, and stop undoes start and
 * clears the context's callback.
 */
#include "mqtt/mqttingest.h"

#include "core/clock.h"
#include "core/log.h"
#include "domain/monitoring.h"
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "storage/database.h"
#include "storage/store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSysInfo>

#include <mosquitto.h>

#include <sys/socket.h>

namespace {

// The site id in korvex/sites/<id>/readings, or none.
std::optional<qint64> siteOfTopic(const char *topic)
{
    // "korvex/sites/12/readings" gives four parts and id 12, while "korvex/sites/0/readings",
    // "korvex/sites/x/readings" or extra topic levels give none.
    const QList<QByteArray> parts = QByteArray(topic).split('/');
    bool ok = false;
    const qint64 id = parts.size() == 4 ? parts[2].toLongLong(&ok) : 0;
    if (!ok || id <= 0 || parts[0] != "korvex" || parts[1] != "sites" || parts[3] != "readings")
        return std::nullopt;
    return id;
}

// Stays the same across restarts of this instance (its data directory on this host), so that its
// persistent session, and what the broker holds for it, is found again.
QByteArray clientIdOf(const Settings &settings)
{
    // Hashes the host name and the absolute data directory, keeping 16 hex characters after
    // "korvex-". Two instances on one host with different data directories therefore get different
    // ids.
    const QByteArray where = QSysInfo::machineHostName().toUtf8() + '\n' +
                             QDir(settings.dataDir).absolutePath().toUtf8();
    return "korvex-" + QCryptographicHash::hash(where, QCryptographicHash::Sha256).toHex().left(16);
}

void count(const ServiceContext &context, const char *outcome, int readings = 0)
{
    // Counts messages only when metrics are on; readings is the number of readings accepted.
    if (context.settings.metrics())
        Monitoring::metrics().recordMqttMessage(QLatin1String(outcome), readings);
}

void setConnected(const ServiceContext &context, bool connected)
{
    if (context.settings.metrics())
        Monitoring::metrics().setMqttConnected(connected);
}

} // namespace

MqttIngest::MqttIngest(ServiceContext &context)
    : m_context(context)
{}

MqttIngest::~MqttIngest()
{
    stop();
}

Result<void> MqttIngest::start()
{
    Result<Broker::Endpoint> endpoint = Broker::endpointOf(m_context.settings);
    if (!endpoint)
        return Result<void>::failure(endpoint.error());
    m_endpoint = *endpoint;
    Broker::initLibrary();

    // A DeviceAccess that cannot start ends start with its error, but failed grants below are only
    // logged.
    m_access = std::make_unique<DeviceAccess>(*m_endpoint);
    if (const Result<void> started = m_access->start(); !started)
        return started;
    loadSites();
    QList<QPair<qint64, QByteArray>> sites;
    {
        std::lock_guard lock(m_sitesMutex);
        for (const Store::Site &site : std::as_const(m_sites)) {
            // Sites whose sealed token cannot be opened are left out of the grants without a log
            // line.
            if (const std::optional<QByteArray> token = m_context.keys.open(site.tokenSealed))
                sites.append({site.id, *token});
        }
    }
    // A broker that cannot be reached now does not stop the service: HTTP ingest goes on, and
    // the devices wait in the broker's queue or retry.
    if (const Result<void> granted = m_access->grantAll(sites); !granted)
        Log::line(QStringLiteral("MQTT: the devices of existing sites may not sign in: %1").arg(granted.error()));
    else
        Log::line(QStringLiteral("MQTT: %1 site devices may publish to %2").arg(sites.size()).arg(m_context.settings.mqttUrl));
    // From here on, a new site is cached and granted through this object until stop clears the
    // hook.
    m_context.siteCreated = [this](const Store::Site &site, const QByteArray &token) { siteCreated(site, token); };

    const QByteArray clientId = clientIdOf(m_context.settings);
    // false asks for a persistent session. With the stable client id, the broker can keep QoS 1
    // messages for this instance across disconnects.
    m_handle = mosquitto_new(clientId.constData(), false, this);
    if (!m_handle)
        return Result<void>::failure(QStringLiteral("cannot create an MQTT client"));
    if (const Result<void> configured = Broker::configure(m_handle, *m_endpoint); !configured)
        return configured;
    // Threaded: acknowledgements are queued while a message is handled and written after it.
    mosquitto_threaded_set(m_handle, true);
    mosquitto_connect_callback_set(m_handle, [](mosquitto *, void *self, int rc) {
        static_cast<MqttIngest *>(self)->onConnect(rc);
    });
    mosquitto_disconnect_callback_set(m_handle, [](mosquitto *, void *self, int) {
        const auto *ingest = static_cast<MqttIngest *>(self);
        setConnected(ingest->m_context, false);
    });
    mosquitto_message_callback_set(m_handle, [](mosquitto *, void *self, const mosquitto_message *message) {
        static_cast<MqttIngest *>(self)->onMessage(message);
    });
    // The gauge reads disconnected until onConnect succeeds.
    setConnected(m_context, false);
    // The thread starts only after every callback is set; the first connect happens on it, in run.
    m_thread = std::thread([this] { run(); });
    return {};
}

void MqttIngest::stop()
{
    if (m_thread.joinable()) {
        // Set before the disconnect, so the loop ends instead of reconnecting once mosquitto_loop
        // returns.
        m_stopping = true;
        mosquitto_disconnect(m_handle);
        m_thread.join();
    }
    // Cleared before the handle and m_access go, so the context no longer calls into this object.
    m_context.siteCreated = nullptr;
    if (m_handle) {
        mosquitto_destroy(m_handle);
        m_handle = nullptr;
    }
    m_access.reset();
}

// The network loop: what mosquitto_loop_forever does, on a thread whose database connection
// is closed at the end, with a wait between attempts while the broker cannot be reached.
void MqttIngest::run()
{
    const QByteArray host = m_endpoint->host.toUtf8();
    int rc = mosquitto_connect(m_handle, host.constData(), m_endpoint->port, 30);
    // The wait doubles from 500 ms up to 10 s (500, 1000, 2000, 4000, 8000, 10000) and falls back
    // to 500 after a good loop pass. It sleeps in 100 ms slices, so stop waits at most about 100
    // ms.
    int waitMs = 500;
    while (!m_stopping) {
        if (rc == MOSQ_ERR_SUCCESS) {
            // Waits up to 500 ms for traffic. A failing rc, as after a lost connection, takes the
            // next pass into the wait and reconnect.
            rc = mosquitto_loop(m_handle, 500, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                waitMs = 500;
            continue;
        }
        setConnected(m_context, false);
        for (int waited = 0; waited < waitMs && !m_stopping; waited += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waitMs = std::min(waitMs * 2, 10000);
        if (!m_stopping)
            rc = mosquitto_reconnect(m_handle);
    }
    // Closes the database connection this thread used for the ingest.
    Database::closeThreadConnection();
}

void MqttIngest::onConnect(int rc)
{
    if (rc != 0) {
        Log::line(QStringLiteral("MQTT: the broker refused the service's sign-in (%1)")
                      .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // Subscribes again on every successful connect, at QoS 1.
    mosquitto_subscribe(m_handle, nullptr, subscription, 1);
    setConnected(m_context, true);
    Log::line(QStringLiteral("MQTT: subscribed to device readings at %1").arg(m_context.settings.mqttUrl));
}

void MqttIngest::onMessage(const mosquitto_message *message)
{
    const std::optional<qint64> siteId = siteOfTopic(message->topic);
    const std::optional<Store::Site> site = siteId ? siteOf(*siteId) : std::nullopt;
    // A topic without a known site is logged and counted but returns normally, so the message is
    // acknowledged and not sent again.
    if (!site) {
        Log::line(QStringLiteral("MQTT: message on %1 names no site; dropped")
                      .arg(Log::printable(std::string(message->topic))));
        count(m_context, "unknown_site");
        return;
    }
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    try {
        // The same ingest HTTP devices use, as the site the broker signed the device in as.
        const Readings::IngestResult result = Readings::ingest(m_context, *site, payload, nowSeconds());
        // Refused readings are acknowledged as well; only an exception leads to redelivery.
        if (result.outcome != Readings::IngestOutcome::Stored) {
            Log::line(QStringLiteral("MQTT: readings of site %1 refused: %2").arg(site->id).arg(result.error));
            count(m_context, "malformed");
            return;
        }
        count(m_context, "stored", result.stored.accepted);
    } catch (const std::exception &error) {
        // Not stored: cut the connection before the queued acknowledgement goes out, so the
        // broker delivers the message again after the reconnect.
        Log::line(QStringLiteral("MQTT: readings of site %1 not stored (%2); the broker will send them again")
                      .arg(site->id)
                      .arg(QString::fromUtf8(error.what())));
        count(m_context, "failed");
        ::shutdown(mosquitto_socket(m_handle), SHUT_RDWR);
    }
}

void MqttIngest::siteCreated(const Store::Site &site, const QByteArray &token)
{
    {
        std::lock_guard lock(m_sitesMutex);
        // The site is cached before the grant, so its messages are recognised even if the grant
        // fails.
        m_sites.insert(site.id, site);
    }
    if (const Result<void> granted = m_access->grant(site.id, token); !granted)
        Log::line(QStringLiteral("MQTT: the device of site %1 cannot sign in yet: %2").arg(site.id).arg(granted.error()));
}

std::optional<Store::Site> MqttIngest::siteOf(qint64 siteId)
{
    {
        std::lock_guard lock(m_sitesMutex);
        if (const auto it = m_sites.constFind(siteId); it != m_sites.cend())
            return *it;
    }
    // A site another instance made since: read them again.
    loadSites();
    std::lock_guard lock(m_sitesMutex);
    if (const auto it = m_sites.constFind(siteId); it != m_sites.cend())
        return *it;
    return std::nullopt;
}

// The store is read without the lock, which is held only for the merge, so lookups are not blocked
// meanwhile.
void MqttIngest::loadSites()
{
    QHash<qint64, Store::Site> sites;
    for (const Store::Site &site : Store::allSites())
        sites.insert(site.id, site);
    std::lock_guard lock(m_sitesMutex);
    // Entries are added or replaced; none are removed.
    m_sites.insert(sites);
}
