#pragma once

#include "core/result.h"
#include "mqtt/brokerconnection.h"
#include "mqtt/deviceaccess.h"
#include "storage/store.h"

#include <QByteArray>
#include <QHash>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

struct ServiceContext;
struct mosquitto;
struct mosquitto_message;

// Device readings that arrive through the MQTT broker. The service holds a persistent session
// (a fixed client id, clean session off) with one QoS 1 subscription shared by every instance,
// so that each message is taken by one of them and what arrives while all are down waits in the
// broker.
//
// A message is acknowledged only after its readings are committed: the client runs in threaded
// mode, where libmosquitto queues the PUBACK of an incoming message instead of writing it, and
// the message is stored synchronously in the message callback on the network thread; the queue
// is written out only after the callback has returned. When storing fails, the connection is cut
// before that write, so the broker delivers the message again once the service is back.
class MqttIngest
{
  public:
    explicit MqttIngest(ServiceContext &context);
    ~MqttIngest();
    MqttIngest(const MqttIngest &) = delete;
    MqttIngest &operator=(const MqttIngest &) = delete;

    // Grants every site's device access, then connects and subscribes in the background.
    Result<void> start();
    void stop();

    // The subscription of every instance: each message goes to one of them.
    static constexpr char subscription[] = "$share/korvex/korvex/sites/+/readings";

  private:
    void run();
    void onConnect(int rc);
    void onMessage(const mosquitto_message *message);
    void siteCreated(const Store::Site &site, const QByteArray &token);
    std::optional<Store::Site> siteOf(qint64 siteId);
    void loadSites();

    ServiceContext &m_context;
    std::optional<Broker::Endpoint> m_endpoint;
    std::unique_ptr<DeviceAccess> m_access;
    mosquitto *m_handle = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};

    // The sites by id: the broker has signed the device in as its site, so a message on a site's
    // topic goes to ingest as that site without checking the token again.
    std::mutex m_sitesMutex;
    QHash<qint64, Store::Site> m_sites;
};
