/*
 * Holds the pure checks on an update manifest: comparing dotted versions as numbers, admitting
 * only version names from a narrow character set, building the exact bytes a release signature
 * covers, and checking an Ed25519 detached signature with libsodium. verifyReleaseSignature
 * decodes the key and signature to their fixed sizes, then verifies them against
 * releaseSignedText, so signer and checker must build that text byte for byte alike.
 */
#include "update/release.h"

#include <QStringList>

#include <sodium.h>

namespace {

// Strict decoding: a key or signature with stray characters is refused, not repaired.
bool decodeBase64(const QByteArray &text, qsizetype expectedSize, QByteArray *bytes)
{
    // Any character outside the base64 alphabet makes the result false; the size check then also
    // refuses well-formed input of the wrong length, such as a 31-byte key.
    const auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != expectedSize)
        return false;
    *bytes = result.decoded;
    return true;
}

bool isAsciiLetterOrDigit(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

} // namespace

bool isNewerVersion(const QString &remote, const QString &local)
{
    const QStringList remoteParts = remote.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const QStringList localParts = local.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const qsizetype count = qMax(remoteParts.size(), localParts.size());
    // Shorter lists are padded with 0: "2.0" against "2" compares 2=2, then 0=0, so it is not
    // newer. "1.10" against "1.9" gives 10>9. "2-beta" does not convert as a whole, so "1.2-beta"
    // reads as 1.0.
    for (qsizetype i = 0; i < count; ++i) {
        // toInt gives 0 for a part that does not convert, which is what the comparison wants.
        const int remoteNumber = i < remoteParts.size() ? remoteParts.at(i).toInt(nullptr, 10) : 0;
        const int localNumber = i < localParts.size() ? localParts.at(i).toInt(nullptr, 10) : 0;
        if (remoteNumber != localNumber)
            return remoteNumber > localNumber;
    }
    // Equal in every part is not newer, so the same release is never offered again.
    return false;
}

bool isSafeVersionName(const QString &version)
{
    // An empty name or one that starts with '.' is refused before the per-character scan.
    if (version.isEmpty() || version.startsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : version) {
        if (!isAsciiLetterOrDigit(c) && c != QLatin1Char('.') && c != QLatin1Char('-') &&
            c != QLatin1Char('_'))
            return false;
    }
    return true;
}

QByteArray releaseSignedText(const QString &platform, const QString &version, const QString &sha256)
{
    // A fixed first line, then platform, version and digest joined by '\n' with no trailing
    // newline; a digest in a different letter case gives different bytes.
    return QByteArrayLiteral("korvex-tessary-update\n") + platform.toUtf8() + '\n' + version.toUtf8() + '\n' +
           sha256.toUtf8();
}

bool verifyReleaseSignature(const QByteArray &publicKeyBase64, const QString &platform,
                            const QString &version, const QString &sha256, const QString &signatureBase64)
{
    // A negative result means libsodium could not initialise; 0 and 1 both mean it is ready, so
    // this may run on every check.
    if (sodium_init() < 0)
        return false;
    QByteArray publicKey;
    QByteArray signature;
    // toLatin1 turns characters it cannot encode into '?', which the strict decoder then refuses.
    if (!decodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES, &publicKey) ||
        !decodeBase64(signatureBase64.toLatin1(), crypto_sign_BYTES, &signature))
        return false;
    const QByteArray message = releaseSignedText(platform, version, sha256);
    // libsodium returns 0 only for a valid signature; every other result counts as not verified.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}
