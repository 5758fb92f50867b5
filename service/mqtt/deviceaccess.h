#pragma once

#include "core/result.h"
#include "mqtt/brokerconnection.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>

struct mosquitto;
struct mosquitto_message;

// The broker's list of device clients and their access rules, kept in step with the sites
// through Mosquitto's dynamic-security plugin: the device of site N signs in as `site-N` with the
// site's ingest token and may publish to its own readings topic only. Commands go over the
// plugin's control topic on a connection of their own, each answered before the next is sent.
class DeviceAccess
{
  public:
    explicit DeviceAccess(Broker::Endpoint endpoint);
    ~DeviceAccess();
    DeviceAccess(const DeviceAccess &) = delete;
    DeviceAccess &operator=(const DeviceAccess &) = delete;

    Result<void> start();
    void stop();

    // Lets the site's device in (again), with this token; returns once the broker has it.
    Result<void> grant(qint64 siteId, const QByteArray &token);
    // The same for many sites at start, a few dozen to a command message.
    Result<void> grantAll(const QList<QPair<qint64, QByteArray>> &sites);

    static QString userOf(qint64 siteId) { return QStringLiteral("site-%1").arg(siteId); }
    static QString topicOf(qint64 siteId) { return QStringLiteral("korvex/sites/%1/readings").arg(siteId); }

  private:
    static QJsonArray grantCommands(qint64 siteId, const QByteArray &token);
    Result<void> send(const QJsonArray &commands);
    void onConnect(int rc);
    void onResponse(const mosquitto_message *message);

    Broker::Endpoint m_endpoint;
    mosquitto *m_handle = nullptr;
    std::mutex m_sendMutex; // one command message in flight

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_subscribed = false;
    QByteArray m_awaited; // correlation of the message in flight
    std::optional<QJsonArray> m_responses;
};
