#pragma once

#include "core/secrets.h"
#include "core/settings.h"
#include "domain/accounts.h"
#include "domain/changefeed.h"
#include "domain/devicesites.h"
#include "domain/figurescache.h"
#include "domain/fleetreplies.h"
#include "domain/loginthrottle.h"
#include "domain/sidereader.h"

#include <QByteArray>
#include <QString>

#include <functional>

// What every request handler, the alert timer and the simulator share. Built once at start;
// only the throttle and the caches change afterwards (each locks itself).
struct ServiceContext
{
    Settings settings;
    Secrets::Keys keys;
    QString publicOrigin; // "http://127.0.0.1:8787": where devices and downloads are sent
    QString releasesDir;  // files served under /downloads
    mutable LoginThrottle throttle;
    mutable FiguresCache figures;    // the analysis of each organisation
    mutable DeviceSites deviceSites; // the site of each device token seen
    mutable ChangeFeed changes = {}; // what other instances stored since this one last looked
    // Told of each new site once it is stored (the MQTT broker lets its device in); set before
    // requests are served.
    std::function<void(const Store::Site &site, const QByteArray &token)> siteCreated = {};
    mutable FleetReplies fleetReplies{}; // the pieces of the sites and summary replies
    // The HTTP front's gzip, set before requests are served: the shared analysis compresses its
    // analytics reply once, where it is made (off the request path when only its age ran out).
    std::function<QByteArray(const QByteArray &body)> gzipReply = {};
    mutable SideReader sideReader{}; // the analysis's second reader (see sidereader.h)

    QString ingestUrl() const { return publicOrigin + QStringLiteral("/api/tessary/ingest"); }
};
