// Device tokens sealed and looked up by keyed hash; passwords as Argon2id hashes.
#include "core/secrets.h"
#include "domain/accounts.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

class SecretsTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { QVERIFY(Secrets::init()); }

    void tokensAreSealedAndLookedUpByKeyedHash()
    {
        QTemporaryDir dir;
        // The second call reads back the key file the first call wrote, so sameKeys must match
        // keys. The key in otherDir is independent and plays the wrong key below.
        const Result<Secrets::Keys> keys = Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("k")));
        QVERIFY2(keys, qPrintable(keys.error()));
        const Result<Secrets::Keys> sameKeys = Secrets::Keys::loadOrCreate(dir.filePath(QStringLiteral("k")));
        QTemporaryDir otherDir;
        const Result<Secrets::Keys> otherKeys =
            Secrets::Keys::loadOrCreate(otherDir.filePath(QStringLiteral("k")));
        QVERIFY(sameKeys && otherKeys);
        // The mask 0x0077 keeps only the group and other bits of QFileDevice::Permissions, so the
        // key file must grant no access to anyone but its owner.
        QCOMPARE(QFile(dir.filePath(QStringLiteral("k"))).permissions() & 0x0077, QFileDevice::Permissions());

        const QByteArray token = Secrets::randomToken();
        QCOMPARE(token.size(), 43);
        QVERIFY(token != Secrets::randomToken());

        const QByteArray sealed = keys->seal(token);
        QVERIFY(!sealed.contains(token));
        QVERIFY(sealed != keys->seal(token)); // fresh nonce every time
        QCOMPARE(sameKeys->open(sealed), std::optional<QByteArray>(token));
        QVERIFY(!otherKeys->open(sealed));
        // Flipping the lowest bit of the last decoded byte must make open fail, so the sealed form
        // is checked for changes, not only encrypted.
        QByteArray tampered = QByteArray::fromBase64(sealed);
        tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 1);
        QVERIFY(!keys->open(tampered.toBase64()));

        QCOMPARE(keys->tokenLookup(token), sameKeys->tokenLookup(token));
        QVERIFY(keys->tokenLookup(token) != otherKeys->tokenLookup(token));
        // Token and session lookups of the same input must differ, so a hash of one kind can never
        // match a stored hash of the other.
        QVERIFY(keys->tokenLookup(token) != keys->sessionLookup(token));
        QCOMPARE(keys->tokenLookup(token).size(), 64);
    }

    void passwordsAreArgon2idHashes()
    {
        const Secrets::PasswordCost cost{Secrets::minimumMemoryMiB, Secrets::minimumPasses};
        const QByteArray hash = Secrets::hashPassword("s3cret pass", cost);
        QVERIFY(hash.startsWith("$argon2id$"));
        QVERIFY(hash.contains("m=19456,t=2"));
        QVERIFY(Secrets::verifyPassword(hash, "s3cret pass"));
        QVERIFY(!Secrets::verifyPassword(hash, "s3cret pasS"));
        QVERIFY(!Secrets::verifyPassword(QByteArray(), "s3cret pass"));
        QVERIFY(!Secrets::needsRehash(hash, cost));
        // A requested cost stronger than the one encoded in the hash calls for a rehash, while an
        // equal cost, as on the line above, does not.
        QVERIFY(Secrets::needsRehash(hash, Secrets::PasswordCost{64, 3}));
        QVERIFY(Secrets::equal("abc", "abc"));
        QVERIFY(!Secrets::equal("abc", "abd"));
        // Inputs of different lengths compare unequal even when one is a prefix of the other.
        QVERIFY(!Secrets::equal("abc", "abcd"));
    }
};

QTEST_GUILESS_MAIN(SecretsTest)
#include "tst_service_secrets.moc"
