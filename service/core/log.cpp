#include "core/log.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace Log {

bool stderrIsJournal()
{
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected; a child whose
    // standard error was redirected elsewhere inherits the variable but not the stream.
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat info = {};
    if (!stream || ::fstat(2, &info) != 0)
        return false;
    const QByteArray expected =
        QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino));
    return expected == QByteArray(stream);
}

void line(const QString &text)
{
    static std::mutex mutex;
    // The journal stamps every line itself.
    static const bool journal = stderrIsJournal();
    const QByteArray stamp =
        journal ? QByteArray() : QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ';
    const QByteArray out = stamp + text.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

void printError(const QString &text)
{
    const QByteArray out = "korvex-service: " + text.toUtf8() + '\n';
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

QString printable(const std::string &raw)
{
    QString text = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
    if (text.size() > 200)
        text = text.left(200) + QStringLiteral("…");
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return text;
}

} // namespace Log
