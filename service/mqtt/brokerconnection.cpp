/*
 * Turns the MQTT settings into a broker Endpoint and applies it to libmosquitto handles.
 * endpointOf checks the URL, takes the default port from the scheme and reads the user and
 * password from the credentials file, returning a message about the first problem it finds.
 * configure then sets the sign-in, TCP_NODELAY and, for mqtts, TLS with certificate verification
 * on one handle. initLibrary runs the library setup once, however many callers reach it.
 */
#include "mqtt/brokerconnection.h"

#include <QFile>
#include <QUrl>

#include <mosquitto.h>

#include <mutex>

namespace Broker {

Result<Endpoint> endpointOf(const Settings &settings)
{
    const QUrl url(settings.mqttUrl, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")))
        return Result<Endpoint>::failure(
            QStringLiteral("--mqtt-url wants mqtt://HOST:PORT or mqtts://HOST:PORT, not \"%1\"").arg(settings.mqttUrl));
    Endpoint endpoint;
    endpoint.tls = scheme == QLatin1String("mqtts");
    endpoint.host = url.host();
    // The default applies only when the URL names no port: 8883 for mqtts, 1883 for mqtt.
    endpoint.port = url.port(endpoint.tls ? 8883 : 1883);
    endpoint.caFile = settings.mqttCaFile;

    if (settings.mqttCredentialsFile.isEmpty())
        return Result<Endpoint>::failure(QStringLiteral("--mqtt-url needs --mqtt-credentials-file"));
    QFile file(settings.mqttCredentialsFile);
    if (!file.open(QIODevice::ReadOnly))
        return Result<Endpoint>::failure(
            QStringLiteral("cannot read the MQTT credentials file %1").arg(settings.mqttCredentialsFile));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Lines past the second are ignored, and trimming strips surrounding whitespace, including a
    // trailing CR from CRLF files.
    if (lines.size() < 2 || lines[0].trimmed().isEmpty() || lines[1].trimmed().isEmpty())
        return Result<Endpoint>::failure(QStringLiteral("the MQTT credentials file wants the user on the first "
                                                        "line and the password on the second"));
    endpoint.user = lines[0].trimmed();
    endpoint.password = lines[1].trimmed();
    return endpoint;
}

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

Result<void> configure(mosquitto *handle, const Endpoint &endpoint)
{
    if (mosquitto_username_pw_set(handle, endpoint.user.constData(), endpoint.password.constData()) !=
        MOSQ_ERR_SUCCESS)
        return Result<void>::failure(QStringLiteral("the MQTT user or password is unusable"));
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    if (!endpoint.tls)
        return {};
    int rc = MOSQ_ERR_SUCCESS;
    // With no CA file the operating system's certificates are trusted; with one, that file is
    // handed to the library instead.
    if (endpoint.caFile.isEmpty()) {
        rc = mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
        const QByteArray caFile = QFile::encodeName(endpoint.caFile);
        rc = mosquitto_tls_set(handle, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
    }
    // Verification is only requested when the CA setup succeeded, so the first failing rc is the
    // one reported.
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_tls_opts_set(handle, 1, nullptr, nullptr); // verify the broker's certificate
    if (rc != MOSQ_ERR_SUCCESS)
        return Result<void>::failure(QStringLiteral("cannot set up TLS to the broker: %1")
                                         .arg(QString::fromUtf8(mosquitto_strerror(rc))));
    return {};
}

} // namespace Broker
