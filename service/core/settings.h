#pragma once

#include "core/result.h"
#include "core/secrets.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

// The largest --max-header-bytes: the HTTP parser keeps field sizes in 16 bits and throws on a
// field of 65,534 bytes or more, so a head stays well below that.
inline constexpr int maxHeaderBytesCeiling = 48 * 1024;

// How one run of the service is configured: command line first, then KORVEX_* environment
// variables, then the defaults below. Every setting is described once, in settingTable().
struct Settings
{
    QString listen = QStringLiteral("127.0.0.1:8787"); // as given; split into the two below
    QString listenHost = QStringLiteral("127.0.0.1");
    int listenPort = 8787; // 0: any free port
    QString dataDir;
    QString database;             // URL; empty: sqlite:korvex.db in the data directory
    QString databasePasswordFile; // PostgreSQL password, first line of this file
    QString databasePassword;     // or from the environment only
    QString keyFile;              // empty: service.key in the data directory
    bool demo = false;
    QString tlsCert;
    QString tlsKey;
    bool allowInsecureHttp = false; // plain http beyond loopback
    QString publicOrigin;           // empty: the listen address, once bound
    QString trustedProxies;         // comma-separated addresses whose X-Forwarded-For is believed
    QString allowedHosts;           // comma-separated names a request's Host may give besides ours
    QString demoEmail;
    QString demoPassword;
    int workers = 8;
    // Limits of the HTTP front: whatever clients send, its memory and threads stay within these.
    qint64 maxBodyBytes = 1024 * 1024; // bytes read, chunked or not
    int maxHeaderBytes = 16 * 1024;    // request line and headers together
    int maxHeaderCount = 64;
    int requestTimeoutSeconds = 10;  // a whole request, headers and body, must arrive within it
    int ioTimeoutSeconds = 10;       // writing a reply (each chunk of a streamed one)
    int keepAliveSeconds = 5;        // an idle kept-alive connection is closed after it
    int keepAliveRequests = 1000;    // requests on one connection before it is closed
    int maxConnections = 512;        // more get 503 unless an idle one gives way
    int maxConnectionsPerAddress = 128; // of one client address (trusted proxies excepted)
    int exportsPerOrganisation = 2;  // streamed exports at once; more get 429
    int loginBackoffMaxSeconds = 60; // the longest sign-in back-off
    int loginChecksAtOnce = 2;       // password checks running at the same time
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
    // Alert notifications: the SMTP relay, the webhooks' reach, storm window and retries.
    QString smtpUrl;          // smtp://HOST:PORT or smtps://HOST:PORT; empty: no e-mail
    QString smtpFrom;
    QString smtpPasswordFile; // user on the first line, password on the second
    QString notifyCaFile;     // extra CA certificates for the relay and webhooks
    bool allowPrivateWebhooks = false;
    bool allowInsecureWebhooks = false;
    double notifyWindowSeconds = 60;  // one message per channel per window
    double notifyRetrySeconds = 30;   // first retry; doubled each time
    double notifyRetryMaxSeconds = 3600;
    double notifyGiveUpSeconds = 86400; // then a delivery is marked failed
    double notifyTimeoutSeconds = 10;   // one attempt, connecting included
    // Device readings over MQTT: the broker, the service's own sign-in, and the CA for mqtts.
    QString mqttUrl;             // empty: no MQTT
    QString mqttCredentialsFile; // user on the first line, password on the second
    QString mqttCaFile;
    QString metricsListen; // as given; empty: no metrics listener
    QString metricsHost;
    int metricsPort = 0;

    bool tls() const { return !tlsCert.isEmpty(); }
    bool metrics() const { return !metricsHost.isEmpty(); }
};

// One setting: where it comes from, what it accepts and what it means. Parsing, validation,
// `--help` and the settings table of docs/operating.md all come from the list of these.
// A setting's minimum and maximum both this: the setting takes any value.
inline constexpr double noLimit = 0;

struct SettingInfo
{
    template <typename T> using Field = T &(*)(Settings &);
    using AnyField = std::variant<Field<QString>, Field<bool>, Field<int>, Field<qint64>, Field<double>>;

    const char *option;      // "listen" for --listen; nullptr: environment only
    const char *environment; // "KORVEX_LISTEN"
    const char *valueName;   // "HOST:PORT" in the help; nullptr for a flag
    double minimum;          // numbers only; both noLimit: any value
    double maximum;
    const char *defaultText; // shown as the default; nullptr: the default value itself
    const char *help;
    AnyField field;

    bool isFlag() const { return std::holds_alternative<Field<bool>>(field); }
};

const std::vector<SettingInfo> &settingTable();

struct ParsedSettings
{
    Settings settings;
    bool help = false;
    bool checkConfig = false; // check the settings and the files they name, then exit
};

// The settings, or why they cannot be used (the service refuses to start).
Result<ParsedSettings> parseServeArguments(const QStringList &arguments,
                                           const QProcessEnvironment &environment);
QString serveUsage();
// The settings as Markdown table rows (| `VARIABLE` | default | meaning |), for docs/operating.md.
QStringList settingsMarkdownRows();

bool isLoopbackHost(const QString &host);

struct ListenAddress
{
    QString host;
    int port = 0;
};
// "127.0.0.1:8787", "localhost:8787", "[::1]:8787".
std::optional<ListenAddress> parseListenAddress(const QString &text);
