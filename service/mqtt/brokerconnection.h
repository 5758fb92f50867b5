#pragma once

#include "core/result.h"
#include "core/settings.h"

#include <QByteArray>
#include <QString>

struct mosquitto;

// What the service needs to reach its broker: where it is, how to sign in and whom to trust.
namespace Broker {

struct Endpoint
{
    QString host;
    int port = 1883;
    bool tls = false;
    QByteArray user;
    QByteArray password;
    QString caFile; // empty: the system's CA certificates
};

// From --mqtt-url, --mqtt-credentials-file and --mqtt-ca-file; why not, when they are unusable.
Result<Endpoint> endpointOf(const Settings &settings);

// Owns libmosquitto's global state for the life of the process (started once, never stopped
// while a handle may exist).
void initLibrary();

// Applies the sign-in and, for mqtts, TLS with peer verification to a new handle.
Result<void> configure(mosquitto *handle, const Endpoint &endpoint);

} // namespace Broker
