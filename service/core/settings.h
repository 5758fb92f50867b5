#pragma once

#include "core/secrets.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// How one run of the service is configured: command line first, then KORVEX_* environment
// variables, then the defaults below.
struct Settings
{
    QString listenHost = QStringLiteral("127.0.0.1");
    int listenPort = 8787; // 0: any free port
    QString dataDir;
    bool demo = false;
    QString tlsCert;
    QString tlsKey;
    bool allowInsecureHttp = false; // plain http beyond loopback
    QString publicOrigin;           // empty: the listen address, once bound
    QString demoEmail;
    QString demoPassword;
    int workers = 8;
    qint64 maxBodyBytes = 1024 * 1024;
    int ioTimeoutSeconds = 10;
    int sessionIdleSeconds = 2 * 3600;
    int sessionMaxSeconds = 24 * 3600;
    int offlineSeconds = 15 * 60;  // a site without readings for this long is offline
    double gridTonnesPerMwh = 0.4; // CO2 avoided per MWh generated
    Secrets::PasswordCost passwordCost;
    int alertIntervalSeconds = 60; // timer for rules that no reading triggers
    int demoIntervalSeconds = 5;   // simulator tick
    // Figures: an organisation's analysis is shared by requests for at most this long, raw
    // readings older than this many days are removed (five-minute sums are kept), and, for
    // tests and benchmarks only, the service's clock runs this far ahead (or behind).
    double analysisMaxAgeSeconds = 5;
    int retentionDays = 400;
    double clockOffsetSeconds = 0;

    bool tls() const { return !tlsCert.isEmpty(); }
};

struct ParsedSettings
{
    Settings settings;
    bool help = false;
    QString error; // non-empty: refuse to start
};

ParsedSettings parseServeArguments(const QStringList &arguments, const QProcessEnvironment &environment);
QString serveUsage();

bool isLoopbackHost(const QString &host);

struct ListenAddress
{
    QString host;
    int port = 0;
};
// "127.0.0.1:8787", "localhost:8787", "[::1]:8787".
std::optional<ListenAddress> parseListenAddress(const QString &text);
