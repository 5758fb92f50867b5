#pragma once

#include <QByteArray>
#include <QString>

// Pure checks on what an update manifest says, kept apart from the network so they can be
// tested on their own.

// True when `remote` is a later version than `local`. Both are split at every '.' and compared
// part by part as numbers; a part that is not a number (a suffix, an empty part) counts as 0.
bool isNewerVersion(const QString &remote, const QString &local);

// True when `version` may become part of a file name and a script: only ASCII letters, digits,
// '.', '-' and '_', and not starting with '.'.
bool isSafeVersionName(const QString &version);

// The text a release signature covers. `platform` is "linux" or "windows"; `sha256` is the
// release file's digest in lowercase hex.
QByteArray releaseSignedText(const QString &platform, const QString &version, const QString &sha256);

// True when `signatureBase64` is a valid Ed25519 signature of releaseSignedText(...) by the key
// `publicKeyBase64` (base64 of 32 bytes). Any malformed input counts as not verified.
bool verifyReleaseSignature(const QByteArray &publicKeyBase64, const QString &platform,
                            const QString &version, const QString &sha256, const QString &signatureBase64);
