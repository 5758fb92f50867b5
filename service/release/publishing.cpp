/*
 * Implements two command-line subcommands for publishing client releases. keygen makes a libsodium
 * signing key pair, writes the base64 secret key to a new owner-only file, and prints the base64
 * public key. release copies a build into DATA/releases under a name derived from platform and
 * version. It then hashes that copy, signs a text built from platform, version and hash, and
 * writes a JSON manifest beside it with the download URL, notes, hash and signature. Both return 2
 * for bad usage, 1 for failures at run time and 0 on success, and both wipe secret key bytes with
 * sodium_memzero as soon as they are no longer needed.
 */
#include "release/publishing.h"

#include "common/releaseformat.h"
#include "core/files.h"
#include "core/log.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sodium.h>

#include <cstdio>

namespace Release {

namespace {

void printLine(const QByteArray &text)
{
    const QByteArray line = text + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Flushing at once lets a script reading stdout, for example one capturing the public key, see
    // the line without waiting for exit.
    std::fflush(stdout);
}

// Wants every option given; reports the first one missing.
bool parse(QCommandLineParser &parser, const QStringList &arguments,
           const QList<QCommandLineOption> &required)
{
    // Any positional argument is rejected, and a required option given with an empty value counts
    // as missing.
    if (!parser.parse(arguments)) {
        Log::printError(parser.errorText());
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        Log::printError(
            QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));
        return false;
    }
    for (const QCommandLineOption &option : required) {
        if (!parser.isSet(option) || parser.value(option).isEmpty()) {
            Log::printError(QStringLiteral("--%1 is required").arg(option.names().constFirst()));
            return false;
        }
    }
    return true;
}

// QSaveFile writes to a temporary file and replaces `target` only on commit, so a failed copy
// leaves an earlier published file unchanged.
bool copyInto(const QString &source, const QString &target)
{
    QFile in(source);
    QSaveFile out(target);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(1 << 20);
        // An empty chunk before atEnd means a read error, and cancelWriting discards the partial
        // output.
        if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            return false;
        }
    }
    return out.commit();
}

} // namespace

// Returns 64 lowercase hex characters, or an empty array when the file cannot be opened or read,
// which callers must check.
QByteArray sha256OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            return {};
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(chunk.constData()),
                                  quint64(chunk.size()));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex();
}

int keygen(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption outOption(QStringLiteral("out"), QString(), QStringLiteral("KEYFILE"));
    parser.addOption(outOption);
    if (!parse(parser, arguments, {outOption}))
        return 2;
    if (sodium_init() < 0) {
        Log::printError(QStringLiteral("libsodium cannot start"));
        return 1;
    }

    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    QByteArray secretText =
        QByteArray(reinterpret_cast<const char *>(secretKey), sizeof secretKey).toBase64() + '\n';
    sodium_memzero(secretKey, sizeof secretKey);

    // Created owner-only from the first byte, and never over an existing key.
    const QString path = parser.value(outOption);
    const Result<void> written = Files::writeNewOwnerOnly(path, secretText);
    // The encoded copy is wiped too, after the write and whether or not the write worked.
    sodium_memzero(secretText.data(), size_t(secretText.size()));
    if (!written) {
        Log::printError(written.error());
        return 1;
    }
    printLine(QByteArray(reinterpret_cast<const char *>(publicKey), sizeof publicKey).toBase64());
    return 0;
}

int release(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption dataOption(QStringLiteral("data"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption platformOption(QStringLiteral("platform"), QString(),
                                            QStringLiteral("PLATFORM"));
    const QCommandLineOption versionOption(QStringLiteral("version"), QString(), QStringLiteral("V"));
    const QCommandLineOption fileOption(QStringLiteral("file"), QString(), QStringLiteral("F"));
    const QCommandLineOption keyOption(QStringLiteral("signing-key"), QString(), QStringLiteral("KEYFILE"));
    const QCommandLineOption notesOption(QStringLiteral("notes"), QString(), QStringLiteral("TEXT"));
    const QCommandLineOption originOption(QStringLiteral("origin"), QString(), QStringLiteral("URL"));
    parser.addOptions(
        {dataOption, platformOption, versionOption, fileOption, keyOption, notesOption, originOption});
    if (!parse(parser, arguments, {dataOption, platformOption, versionOption, fileOption, keyOption}))
        return 2;
    if (sodium_init() < 0) {
        Log::printError(QStringLiteral("libsodium cannot start"));
        return 1;
    }

    const QString platform = parser.value(platformOption);
    const QString version = parser.value(versionOption);
    QString origin =
        parser.isSet(originOption) ? parser.value(originOption) : QStringLiteral("http://127.0.0.1:8787");
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    if (!ReleaseFormat::isValidPlatform(platform)) {
        Log::printError(QStringLiteral("--platform must be linux or windows"));
        return 2;
    }
    if (!ReleaseFormat::isValidVersion(version)) {
        Log::printError(QStringLiteral("--version must match ^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
        return 2;
    }

    QFile keyFile(parser.value(keyOption));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        Log::printError(QStringLiteral("cannot read the signing key %1").arg(keyFile.fileName()));
        return 1;
    }
    // A key of the wrong size, including a file that is not base64, is wiped and rejected before
    // any file is copied.
    QByteArray secretKey = QByteArray::fromBase64(keyFile.readAll().trimmed());
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        sodium_memzero(secretKey.data(), size_t(secretKey.size()));
        Log::printError(QStringLiteral("%1 does not hold a signing key").arg(keyFile.fileName()));
        return 1;
    }

    const QString source = parser.value(fileOption);
    const QDir releases(parser.value(dataOption) + QStringLiteral("/releases"));
    const QString name = ReleaseFormat::fileName(platform, version);
    // The source must be a regular file, and the releases directory is created when it is missing.
    if (!QFileInfo(source).isFile() || !QDir().mkpath(releases.path()) ||
        !copyInto(source, releases.filePath(name))) {
        sodium_memzero(secretKey.data(), size_t(secretKey.size()));
        Log::printError(QStringLiteral("cannot copy %1 into %2").arg(source, releases.path()));
        return 1;
    }
    // The hash is taken of the published copy: that is what clients download.
    const QByteArray sha256 = sha256OfFile(releases.filePath(name));
    // The signature covers this text, which includes the hash, rather than the file's bytes, so
    // the published file and the hash in the manifest must match.
    const QByteArray text = ReleaseFormat::signedText(platform, version, sha256);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(text.constData()),
                         quint64(text.size()),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));

    const QJsonObject manifest{
        {QStringLiteral("version"), version},
        {QStringLiteral("url"), QString(origin + QStringLiteral("/downloads/") + name)},
        {QStringLiteral("notes"), parser.value(notesOption)},
        {QStringLiteral("sha256"), QString::fromLatin1(sha256)},
        {QStringLiteral("signature"),
         QString::fromLatin1(
             QByteArray(reinterpret_cast<const char *>(signature), sizeof signature).toBase64())},
    };
    QSaveFile out(releases.filePath(ReleaseFormat::manifestName(platform)));
    // An empty hash means the copy could not be read back. In that case no manifest is written,
    // although the copy stays published.
    if (sha256.isEmpty() || !out.open(QIODevice::WriteOnly) ||
        out.write(QJsonDocument(manifest).toJson(QJsonDocument::Indented)) < 0 || !out.commit()) {
        Log::printError(QStringLiteral("cannot write the manifest in %1").arg(releases.path()));
        return 1;
    }
    // The manifest path goes to stdout as the only output on success.
    printLine(releases.filePath(ReleaseFormat::manifestName(platform)).toUtf8());
    return 0;
}

} // namespace Release
