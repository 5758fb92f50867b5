#pragma once

#include <QByteArray>
#include <QString>

// True when `signatureBase64` is a valid Ed25519 signature of ReleaseFormat::signedText(...) by
// the key `publicKeyBase64` (base64 of 32 bytes). Any malformed input counts as not verified.
bool verifyReleaseSignature(const QByteArray &publicKeyBase64, const QString &platform,
                            const QString &version, const QString &sha256, const QString &signatureBase64);
