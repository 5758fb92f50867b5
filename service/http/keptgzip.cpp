#include "http/keptgzip.h"

namespace Http {

KeptGzip::KeptGzip(Compress compress)
    : m_compress(std::move(compress))
{}

QByteArray KeptGzip::of(qint64 key, const QByteArray &body)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto kept = m_kept.find(key);
        if (kept != m_kept.end() && kept->second.body.constData() == body.constData() &&
            kept->second.body.size() == body.size())
            return kept->second.gzip;
    }
    // Requests that arrive together after a change may each compress it once; the last one kept
    // wins, and all of them send correct bytes.
    const QByteArray gzip = m_compress(body);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_kept[key] = Kept{body, gzip};
    return gzip;
}

} // namespace Http
