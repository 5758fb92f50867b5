/*
 * Serves files from the releases folder at /downloads/<name>, but only when the name matches a
 * strict pattern and the file is a readable regular file that is not a symlink. When a Range
 * header is present, parseRange reads a single "bytes=" range into a ByteRange. A satisfiable
 * range narrows the FileBody to that slice and answers 206 with Content-Range. An unsatisfiable
 * range answers 416. Any other header gets the whole file. The reply names a path, offset and
 * length instead of carrying bytes.
 */
#include "domain/servicecontext.h"
#include "http/router.h"
#include "http/routes.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace Http {

namespace {

// A plain file name: no separators, no leading dot, so nothing outside the folder is reachable.
bool isDownloadName(const QString &name)
{
    // Allows 1 to 128 characters with an alphanumeric first one, so "app-1.2.tar.gz" matches while
    // ".env", "a/b" and "" do not.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    // The pattern lets dots follow one another after the first character, so this also rejects
    // names such as "a..b".
    return pattern.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

struct ByteRange
{
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

// Accepts 1 to 18 ASCII digits only, so the value always fits a qint64. A sign, a space or empty
// text sets *ok false and yields 0.
qint64 parseCount(const QByteArray &text, bool *ok)
{
    *ok = !text.isEmpty() && text.size() <= 18 &&
          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return *ok ? text.toLongLong() : 0;
}

enum class RangeKind { Whole, One, Unsatisfiable };

// One "bytes=" range of a file of `size` bytes. Several ranges, or a header this service does not
// understand, get the whole file: never more bytes than the file has.
RangeKind parseRange(const std::string &header, qint64 size, ByteRange *range)
{
    const QByteArray text = QByteArray::fromStdString(header).trimmed();
    // Several ranges, or any other unit, fall back to the whole file.
    if (!text.startsWith("bytes=") || text.contains(','))
        return RangeKind::Whole;
    // Skips the six characters of "bytes=".
    const QByteArray bounds = text.mid(6).trimmed(); // "first-last"
    const qsizetype dash = bounds.indexOf('-');
    if (dash < 0)
        return RangeKind::Whole;
    bool firstOk = false;
    bool lastOk = false;
    const qint64 first = parseCount(bounds.left(dash).trimmed(), &firstOk);
    const qint64 last = parseCount(bounds.mid(dash + 1).trimmed(), &lastOk);
    // "bytes=-" with neither bound is treated as no range.
    if (!firstOk && !lastOk)
        return RangeKind::Whole;
    // Suffix form: with size 1000, "bytes=-300" gives {700, 999}, and "bytes=-5000" is clamped to
    // {0, 999}.
    if (!firstOk) { // "-N": the last N bytes
        if (last == 0 || size == 0)
            return RangeKind::Unsatisfiable;
        *range = {qMax<qint64>(0, size - last), size - 1};
        return RangeKind::One;
    }
    // A reversed range such as "bytes=500-100" gets the whole file, not a 416.
    if (lastOk && last < first)
        return RangeKind::Whole;
    // A start at or past the end, including any start on an empty file, cannot be served.
    if (first >= size)
        return RangeKind::Unsatisfiable;
    *range = {first, lastOk ? qMin(last, size - 1) : size - 1};
    return RangeKind::One;
}

} // namespace

void addDownloadRoutes(Router &router)
{
    const ServiceContext &context = router.context();
    router.publicGet("/downloads/(.*)", [&context](const Request &request) {
        const QString name = QString::fromStdString(request.captures.at(1));
        // Bad names and absent files get the same 404, so the reply does not tell them apart.
        const Reply missing = error(404, QStringLiteral("no such download"));
        if (!isDownloadName(name))
            return missing;
        const QFileInfo info(context.releasesDir + QLatin1Char('/') + name);
        // A symlink is refused even when it points at a readable file.
        if (info.isSymLink() || !info.isFile() || !info.isReadable())
            return missing;
        Reply reply;
        const qint64 size = info.size();
        // Sent from the file in pieces by the front: never read whole into memory.
        reply.file = FileBody{info.filePath(), 0, size};
        ByteRange range;
        const std::string rangeHeader = request.header("Range");
        // Without a Range header the parser is not called and the whole file is sent.
        switch (rangeHeader.empty() ? RangeKind::Whole : parseRange(rangeHeader, size, &range)) {
        case RangeKind::Whole:
            break;
        case RangeKind::One:
            // The length counts both ends: {700, 999} gives 300 bytes.
            reply.file = FileBody{info.filePath(), range.first, range.last - range.first + 1};
            reply.status = 206;
            reply.headers.emplace_back(
                "Content-Range",
                QStringLiteral("bytes %1-%2/%3").arg(range.first).arg(range.last).arg(size).toStdString());
            break;
        case RangeKind::Unsatisfiable:
            // Replaces the file body with the error. The early return leaves out Accept-Ranges and
            // the content type.
            reply = error(416, QStringLiteral("range not satisfiable"));
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return reply;
        }
        reply.headers.emplace_back("Accept-Ranges", "bytes");
        reply.contentType =
            name.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream";
        reply.headers.emplace_back("Cache-Control", "no-cache");
        return reply;
    });
}

} // namespace Http
