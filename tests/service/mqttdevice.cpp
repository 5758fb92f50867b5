/*
 * Drives a throwaway MQTT broker through a shell script and acts as a blocking libmosquitto client
 * against it. TestBroker::start runs the script's start action, then reads KEY=VALUE lines from
 * DIR/env, and a non-empty environment is what makes the destructor run the stop action.
 * MqttDevice registers callbacks that only set flags on itself, and loopUntil pumps the client's
 * network loop until the awaited flag is set or ten seconds pass, so connect and publish return
 * only after the broker has answered.
 */
#include "mqttdevice.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <mosquitto.h>

#include <mutex>

namespace {

bool runBrokerScript(const char *action, const QString &dir)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral("sh"),
                 {QStringLiteral(KORVEX_SOURCE_DIR "/scripts/mqtt-broker.sh"), QLatin1String(action), dir});
    // A timeout, a failed launch, a crash or a non-zero exit code all count as failure.
    return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

} // namespace

TestBroker::TestBroker(const QString &dir)
    : m_dir(dir)
{}

TestBroker::~TestBroker()
{
    // Stop runs only after a start that read at least one setting from the env file.
    if (!m_environment.isEmpty())
        runBrokerScript("stop", m_dir);
}

bool TestBroker::start()
{
    if (!runBrokerScript("start", m_dir))
        return false;
    QFile env(m_dir + QStringLiteral("/env"));
    if (!env.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : env.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        // Lines without '=' or with an empty key are skipped; the value keeps everything after the
        // first '=', so "A=b=c" stores A as "b=c".
        if (equals > 0)
            m_environment.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
    }
    return m_environment.contains(QStringLiteral("KORVEX_MQTT_URL"));
}

int TestBroker::port() const
{
    return QUrl(m_environment.value(QStringLiteral("KORVEX_MQTT_URL"))).port();
}

MqttDevice::MqttDevice()
{
    static std::once_flag once;
    // The library is initialised once per process, however many devices are created.
    std::call_once(once, [] { mosquitto_lib_init(); });
    // `this` is passed as userdata so the capture-less callbacks below can reach the device's
    // flags.
    m_handle = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_handle, [](mosquitto *, void *self, int rc) {
        auto *device = static_cast<MqttDevice *>(self);
        device->m_connack = rc;
        device->m_answered = true;
    });
    mosquitto_disconnect_callback_set(m_handle, [](mosquitto *, void *self, int) {
        static_cast<MqttDevice *>(self)->m_answered = true; // a closed connection answers too
    });
    mosquitto_publish_callback_set(m_handle, [](mosquitto *, void *self, int mid) {
        auto *device = static_cast<MqttDevice *>(self);
        if (mid == device->m_awaitedMid)
            device->m_acknowledged = true;
    });
}

MqttDevice::~MqttDevice()
{
    mosquitto_disconnect(m_handle);
    mosquitto_destroy(m_handle);
}

bool MqttDevice::loopUntil(const bool &done)
{
    QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired()) {
        // Each pass waits at most 100 ms; a loop error such as a lost connection ends the wait
        // with the flag as it stands.
        if (mosquitto_loop(m_handle, 100, 1) != MOSQ_ERR_SUCCESS)
            return done;
    }
    return done;
}

int MqttDevice::connect(int port, const QByteArray &user, const QByteArray &password)
{
    if (!user.isEmpty())
        mosquitto_username_pw_set(m_handle, user.constData(), password.constData());
    if (mosquitto_connect(m_handle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        return -1;
    return loopUntil(m_answered) ? m_connack : -1;
}

bool MqttDevice::publish(const QString &topic, const QByteArray &payload)
{
    m_acknowledged = false;
    const QByteArray name = topic.toUtf8();
    // mosquitto_publish fills m_awaitedMid before the callback can compare it, because callbacks
    // only run inside mosquitto_loop.
    if (mosquitto_publish(m_handle, &m_awaitedMid, name.constData(), int(payload.size()), payload.constData(), 1,
                          false) != MOSQ_ERR_SUCCESS)
        return false;
    return loopUntil(m_acknowledged);
}
