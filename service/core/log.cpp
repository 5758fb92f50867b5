#include "core/log.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

namespace Log {

void line(const QString &text)
{
    static std::mutex mutex;
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
    const QByteArray out = stamp + ' ' + text.toUtf8() + '\n';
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
