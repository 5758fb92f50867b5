#pragma once

#include <QByteArray>

#include <memory>

// gzip for replies only: request bodies are never inflated (the front refuses them with 415).
namespace Http {

class GzipEncoder
{
  public:
    GzipEncoder();
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder &) = delete;
    GzipEncoder &operator=(const GzipEncoder &) = delete;

    // The compressed bytes ready so far; finish() flushes the rest and the gzip trailer.
    QByteArray add(const QByteArray &data);
    QByteArray finish();

  private:
    QByteArray run(const QByteArray &data, int flush);

    struct State;
    std::unique_ptr<State> m_state;
};

QByteArray gzip(const QByteArray &data);

} // namespace Http
