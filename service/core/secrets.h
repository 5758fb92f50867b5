#pragma once

#include "core/result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Everything the service does with secrets goes through libsodium, here.
namespace Secrets {

// Argon2id cost of stored password hashes; never below 19 MiB and 2 passes.
struct PasswordCost
{
    int memoryMiB = 64;
    int passes = 3;
};
inline constexpr int minimumMemoryMiB = 19;
inline constexpr int minimumPasses = 2;

// False when libsodium cannot start (then nothing here is usable).
bool init();

QByteArray hashPassword(const QByteArray &password, PasswordCost cost);
bool verifyPassword(const QByteArray &storedHash, const QByteArray &password);
bool needsRehash(const QByteArray &storedHash, PasswordCost cost);

// `bytes` random bytes as unpadded base64url text.
QByteArray randomToken(int bytes = 32);

// HMAC-SHA256 of `message` under `key`, as lowercase hex (webhook signatures).
QByteArray hmacSha256Hex(const QByteArray &key, const QByteArray &message);

// Compares in time that depends only on the lengths.
bool equal(const QByteArray &a, const QByteArray &b);

// The service's own keys, derived from one master key kept in a file (the data directory's
// service.key, or --key-file for instances that share a database), never in the database, so
// a copy of the database alone reveals no ingest token.
class Keys
{
  public:
    // Reads the key file, creating it (mode 0600) on first start.
    static Result<Keys> loadOrCreate(const QString &path);

    // Keyed hashes (hex) under which tokens and session ids are looked up.
    QByteArray tokenLookup(const QByteArray &token) const;
    QByteArray sessionLookup(const QByteArray &sessionId) const;
    QByteArray loginLookup(const QByteArray &accountOrAddress) const;

    // Tells keys apart without revealing them: the database keeps the fingerprint of the key
    // that sealed its tokens, and an instance with another key refuses to start on it.
    QByteArray fingerprint() const;

    // Authenticated encryption of a token for storage: base64 of nonce + ciphertext.
    QByteArray seal(const QByteArray &plain) const;
    std::optional<QByteArray> open(const QByteArray &sealed) const;

  private:
    QByteArray m_sealKey;
    QByteArray m_tokenKey;
    QByteArray m_sessionKey;
    QByteArray m_checkKey;
    QByteArray m_loginKey;
};

} // namespace Secrets
