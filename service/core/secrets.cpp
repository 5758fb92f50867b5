/*
 * Wraps libsodium for password hashing, random tokens, HMAC, constant-time comparison and the
 * service's keys. init must succeed before any other function here is called. Keys::loadOrCreate
 * reads or creates a master key file and derives five subkeys from it with the key derivation
 * function: one for sealing and four for keyed lookup hashes. The Keys object holds only the
 * derived subkeys, never the master.
 */
#include "core/secrets.h"

#include "core/files.h"

#include <QFile>

#include <sodium.h>

namespace Secrets {

namespace {

// The context and the subkey ids below are mixed into every derived key. Changing either gives new
// keys, so stored lookup hashes, sealed tokens and the fingerprint stop matching.
const char keyContext[crypto_kdf_CONTEXTBYTES + 1] = "korvexsv";

enum SubKey : quint64 {
    SealKey = 1,
    TokenLookupKey = 2,
    SessionLookupKey = 3,
    CheckKey = 4,
    LoginLookupKey = 5
};

QByteArray deriveKey(const QByteArray &master, SubKey id, size_t length)
{
    QByteArray key(qsizetype(length), '\0');
    crypto_kdf_derive_from_key(reinterpret_cast<unsigned char *>(key.data()), length, id, keyContext,
                               reinterpret_cast<const unsigned char *>(master.constData()));
    return key;
}

QByteArray keyedHash(const QByteArray &key, const QByteArray &data)
{
    // BLAKE2b keyed with a 32-byte subkey; its default 32-byte output becomes 64 hex characters.
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char *>(data.constData()),
                       quint64(data.size()), reinterpret_cast<const unsigned char *>(key.constData()),
                       size_t(key.size()));
    return QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex();
}

} // namespace

bool init()
{
    // sodium_init returns 1 when libsodium is already initialised and -1 on failure, so only the
    // latter counts as failure.
    return sodium_init() >= 0;
}

QByteArray hashPassword(const QByteArray &password, PasswordCost cost)
{
    char out[crypto_pwhash_STRBYTES];
    // The memory limit goes to libsodium in bytes, so the default 64 MiB becomes 67108864. A
    // failure, such as memory that cannot be allocated, returns an empty array.
    if (crypto_pwhash_str(out, password.constData(), quint64(password.size()), quint64(cost.passes),
                          size_t(cost.memoryMiB) * 1024u * 1024u) != 0) {
        return {};
    }
    return QByteArray(out);
}

bool verifyPassword(const QByteArray &storedHash, const QByteArray &password)
{
    // The stored text must end within the buffer size libsodium expects; an empty or overlong
    // value fails without calling it.
    if (storedHash.isEmpty() || storedHash.size() >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(storedHash.constData(), password.constData(), quint64(password.size())) ==
           0;
}

bool needsRehash(const QByteArray &storedHash, PasswordCost cost)
{
    // Any non-zero result, including -1 for a hash libsodium cannot parse, counts as needing a
    // rehash.
    return crypto_pwhash_str_needs_rehash(storedHash.constData(), quint64(cost.passes),
                                          size_t(cost.memoryMiB) * 1024u * 1024u) != 0;
}

QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    // The default 32 bytes encode to 43 characters; the raw bytes are wiped once encoded.
    const QByteArray text = raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    sodium_memzero(raw.data(), size_t(raw.size()));
    return text;
}

QByteArray hmacSha256Hex(const QByteArray &key, const QByteArray &message)
{
    // The key is hashed first when longer than a block, as RFC 2104 says; libsodium does that.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(key.constData()),
                                size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(message.constData()),
                                  quint64(message.size()));
    QByteArray mac(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char *>(mac.data()));
    return mac.toHex();
}

bool equal(const QByteArray &a, const QByteArray &b)
{
    // Differing lengths return at once, so timing reveals only whether the lengths match.
    if (a.size() != b.size())
        return false;
    return sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

Result<Keys> Keys::loadOrCreate(const QString &path)
{
    // A master key is generated only when the file is missing; an existing file is never
    // rewritten.
    if (!QFile::exists(path)) {
        QByteArray master(crypto_kdf_KEYBYTES, '\0');
        crypto_kdf_keygen(reinterpret_cast<unsigned char *>(master.data()));
        QByteArray text = master.toBase64() + '\n';
        const Result<void> written = Files::writeNewOwnerOnly(path, text);
        // Both copies of the new master are wiped whether or not the write succeeded.
        sodium_memzero(master.data(), size_t(master.size()));
        sodium_memzero(text.data(), size_t(text.size()));
        if (!written)
            return Result<Keys>::failure(QStringLiteral("cannot create the key file %1").arg(path));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Result<Keys>::failure(QStringLiteral("cannot read the key file %1").arg(path));
    // trimmed drops the newline written above; anything that does not decode to exactly 32 bytes
    // is reported as damaged rather than used.
    const QByteArray master = QByteArray::fromBase64(file.readAll().trimmed());
    if (master.size() != crypto_kdf_KEYBYTES)
        return Result<Keys>::failure(QStringLiteral("the key file %1 is damaged").arg(path));
    Keys keys;
    keys.m_sealKey = deriveKey(master, SealKey, crypto_secretbox_KEYBYTES);
    keys.m_tokenKey = deriveKey(master, TokenLookupKey, crypto_generichash_KEYBYTES);
    keys.m_sessionKey = deriveKey(master, SessionLookupKey, crypto_generichash_KEYBYTES);
    keys.m_checkKey = deriveKey(master, CheckKey, crypto_generichash_KEYBYTES);
    keys.m_loginKey = deriveKey(master, LoginLookupKey, crypto_generichash_KEYBYTES);
    return keys;
}

QByteArray Keys::tokenLookup(const QByteArray &token) const
{
    return keyedHash(m_tokenKey, token);
}

QByteArray Keys::sessionLookup(const QByteArray &sessionId) const
{
    return keyedHash(m_sessionKey, sessionId);
}

QByteArray Keys::loginLookup(const QByteArray &accountOrAddress) const
{
    return keyedHash(m_loginKey, accountOrAddress);
}

QByteArray Keys::fingerprint() const
{
    return keyedHash(m_checkKey, QByteArrayLiteral("korvex-service key check"));
}

QByteArray Keys::seal(const QByteArray &plain) const
{
    // The layout is nonce, then authentication tag, then ciphertext: a 43-byte token becomes 24 +
    // 16 + 43 = 83 bytes, or 112 base64 characters. A fresh random nonce per call makes two seals
    // of the same token differ.
    QByteArray box(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(), '\0');
    auto *nonce = reinterpret_cast<unsigned char *>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(plain.constData()), quint64(plain.size()),
                          nonce, reinterpret_cast<const unsigned char *>(m_sealKey.constData()));
    return box.toBase64();
}

std::optional<QByteArray> Keys::open(const QByteArray &sealed) const
{
    const QByteArray box = QByteArray::fromBase64(sealed);
    const qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Anything shorter than nonce plus tag cannot be a box. The remainder after the nonce is
    // decrypted, and a wrong key or an altered byte fails authentication.
    if (box.size() < overhead)
        return std::nullopt;
    QByteArray plain(box.size() - overhead, '\0');
    const auto *nonce = reinterpret_cast<const unsigned char *>(box.constData());
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   quint64(box.size()) - crypto_secretbox_NONCEBYTES, nonce,
                                   reinterpret_cast<const unsigned char *>(m_sealKey.constData())) != 0) {
        return std::nullopt;
    }
    return plain;
}

} // namespace Secrets
