/*
 * Compresses reply bytes to gzip with zlib's deflate. Each GzipEncoder holds one z_stream, so
 * add() can be called again and again for a streamed reply, and finish() writes the trailer once.
 * gzip() does both for a whole body.
 */
#include "http/compression.h"

#include <zlib.h>

#include <stdexcept>

namespace Http {

struct GzipEncoder::State
{
    z_stream stream{};
};

GzipEncoder::GzipEncoder()
    : m_state(std::make_unique<State>())
{
    // 15 + 16: the largest window, with a gzip header and trailer.
    if (deflateInit2(&m_state->stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start gzip");
}

GzipEncoder::~GzipEncoder()
{
    deflateEnd(&m_state->stream);
}

QByteArray GzipEncoder::run(const QByteArray &data, int flush)
{
    z_stream &z = m_state->stream;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    QByteArray out;
    char buffer[16384];
    // Loops while deflate fills the whole buffer, since a full buffer may leave more output
    // pending. A partly filled one means the input, or the finish, has been taken in.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof(buffer);
        const int result = deflate(&z, flush);
        if (result == Z_STREAM_ERROR)
            throw std::runtime_error("gzip failed");
        out.append(buffer, qsizetype(sizeof(buffer) - z.avail_out));
    } while (z.avail_out == 0);
    return out;
}

QByteArray GzipEncoder::add(const QByteArray &data)
{
    return run(data, Z_NO_FLUSH);
}

QByteArray GzipEncoder::finish()
{
    return run(QByteArray(), Z_FINISH);
}

QByteArray gzip(const QByteArray &data)
{
    GzipEncoder encoder;
    QByteArray out = encoder.add(data);
    out += encoder.finish();
    return out;
}

} // namespace Http
