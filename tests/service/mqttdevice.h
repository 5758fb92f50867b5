#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

struct mosquitto;

// The broker the MQTT tests start and stop with scripts/mqtt-broker.sh, in a folder of its own.
class TestBroker
{
  public:
    explicit TestBroker(const QString &dir);
    ~TestBroker();
    TestBroker(const TestBroker &) = delete;
    TestBroker &operator=(const TestBroker &) = delete;

    bool start();
    QMap<QString, QString> environment() const { return m_environment; } // DIR/env
    int port() const;

  private:
    QString m_dir;
    QMap<QString, QString> m_environment;
};

// A device that publishes to the broker with libmosquitto, waiting for each answer.
class MqttDevice
{
  public:
    MqttDevice();
    ~MqttDevice();
    MqttDevice(const MqttDevice &) = delete;
    MqttDevice &operator=(const MqttDevice &) = delete;

    // 0 when the broker took the sign-in; else the CONNACK code (or -1: no answer).
    int connect(int port, const QByteArray &user, const QByteArray &password);
    // QoS 1; true once the broker acknowledged the message.
    bool publish(const QString &topic, const QByteArray &payload);

  private:
    bool loopUntil(const bool &done);

    mosquitto *m_handle = nullptr;
    int m_connack = -1;
    bool m_answered = false;
    int m_awaitedMid = -1;
    bool m_acknowledged = false;
};
