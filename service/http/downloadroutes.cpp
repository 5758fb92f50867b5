#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace Http {

namespace {

// A plain file name: no separators, no leading dot, so nothing outside the folder is reachable.
bool isDownloadName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    return pattern.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

} // namespace

void addDownloadRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.publicGet("/downloads/(.*)", [&context](const httplib::Request &request) {
        const QString name = QString::fromStdString(request.matches[1].str());
        const Reply missing = error(404, QStringLiteral("no such download"));
        if (!isDownloadName(name))
            return missing;
        const QFileInfo info(context.releasesDir + QLatin1Char('/') + name);
        if (info.isSymLink() || !info.isFile())
            return missing;
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return missing;
        Reply reply;
        reply.body = file.readAll();
        reply.contentType =
            name.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
        reply.headers.emplace_back("Cache-Control", "no-cache");
        return reply;
    });
}

} // namespace Http
