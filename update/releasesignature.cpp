/*
 * Verifies an Ed25519 detached signature of a release description; unlike a check that builds its
 * own text, the signed message here comes from ReleaseFormat::signedText, so it matches what the
 * release tooling signs.
 */
#include "update/releasesignature.h"

#include "common/releaseformat.h"

#include <sodium.h>

namespace {

// Strict decoding: a key or signature with stray characters is refused, not repaired.
bool decodeBase64(const QByteArray &text, qsizetype expectedSize, QByteArray *bytes)
{
    const auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != expectedSize)
        return false;
    *bytes = result.decoded;
    return true;
}

} // namespace

bool verifyReleaseSignature(const QByteArray &publicKeyBase64, const QString &platform,
                            const QString &version, const QString &sha256, const QString &signatureBase64)
{
    // A negative result means libsodium could not initialise; 0 and 1 both mean it is ready.
    if (sodium_init() < 0)
        return false;
    QByteArray publicKey;
    QByteArray signature;
    if (!decodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES, &publicKey) ||
        !decodeBase64(signatureBase64.toLatin1(), crypto_sign_BYTES, &signature))
        return false;
    // The digest is passed on as its UTF-8 bytes; any difference from the signed bytes fails
    // verification.
    const QByteArray message = ReleaseFormat::signedText(platform, version, sha256.toUtf8());
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}
