#pragma once

#include <QByteArray>

#include <functional>
#include <mutex>
#include <unordered_map>

// The gzip bytes of replies that the service keeps whole while nothing changes (the sites reply
// of each organisation, 3 MB at 10,000 sites): compressed once, and sent again to every client
// that takes gzip for as long as the reply is the same kept bytes.
namespace Http {

class KeptGzip
{
  public:
    using Compress = std::function<QByteArray(const QByteArray &body)>;
    explicit KeptGzip(Compress compress);

    // The compressed `body` of `key`. The body kept last for the key is held here, so the same
    // buffer (a QByteArray shared with the keeper, never changed while shared) means the same
    // bytes; any other body is compressed and kept instead.
    QByteArray of(qint64 key, const QByteArray &body);

  private:
    struct Kept
    {
        QByteArray body;
        QByteArray gzip;
    };

    Compress m_compress;
    std::mutex m_mutex; // guards m_kept; not held while compressing
    std::unordered_map<qint64, Kept> m_kept;
};

} // namespace Http
