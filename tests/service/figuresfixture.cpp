/*
 * Builds a ServiceContext over a real SQLite file in the fixture's temporary folder, then lets
 * tests create organisations and sites and feed batches through the same device-token lookup and
 * ingest calls the route uses. openDatabase must run first: newOrg needs the open database, and
 * newSite and ingestWithToken dereference m_context.
 */
#include "figuresfixture.h"

#include "core/secrets.h"
#include "domain/fleet.h"
#include "storage/database.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>

Store::Reading reading(double ts, double acKw)
{
    Store::Reading r;
    r.ts = ts;
    r.acKw = acKw;
    return r;
}

bool close(double a, double b)
{
    // The tolerance is relative, with a floor of 1e-9: b = 0 accepts |a| up to 1e-9, b = 1000
    // accepts a difference up to 1e-6.
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

void FiguresFixture::openDatabase()
{
    QVERIFY(Secrets::init());
    const Result<Secrets::Keys> keys =
        Secrets::Keys::loadOrCreate(m_dir.filePath(QStringLiteral("service.key")));
    QVERIFY2(keys, qPrintable(keys.error()));
    const Result<void> opened = Database::openFile(m_dir.filePath(QStringLiteral("figures.db")));
    QVERIFY2(opened, qPrintable(opened.error()));
    m_context.reset(new ServiceContext{
        Settings(), *keys, QStringLiteral("http://127.0.0.1:1"), m_dir.path(), {}, {}, {}});
}

qint64 FiguresFixture::newOrg()
{
    Database::WriteTransaction transaction;
    // The counter gives each organisation a distinct name, and its creation time a day before
    // `day` puts it ahead of the fixtures' readings.
    const qint64 id = Store::createOrganisation(QStringLiteral("Org %1").arg(++m_orgs), day - 86400);
    transaction.commit();
    return id;
}

Store::Site FiguresFixture::newSite(qint64 orgId, double bessKwh, QByteArray *token)
{
    // The random number keeps site names apart between calls; every site has 100 kW DC and is
    // created 30 days before `day`.
    Fleet::NewSite input{QStringLiteral("Site %1").arg(QRandomGenerator::global()->generate()),
                         QStringLiteral("Here"), QStringLiteral("Solar"), 100, bessKwh};
    const QJsonObject created = Fleet::createSite(*m_context, orgId, input, day - 30 * 86400.0);
    if (token)
        *token = created.value(QStringLiteral("token")).toString().toLatin1();
    // The site is read back from the store by the id in the creation reply.
    return *Store::siteOfOrg(orgId, created.value(QStringLiteral("id")).toInteger());
}

std::optional<Readings::IngestResult> FiguresFixture::ingestWithToken(const QByteArray &token,
                                                                     const QByteArray &body, double now)
{
    const std::optional<Store::Site> device = Readings::deviceSite(*m_context, token);
    if (!device)
        return std::nullopt;
    return Readings::ingest(*m_context, *device, body, now);
}

Store::SiteState FiguresFixture::stateOf(const Store::Site &site)
{
    return Store::siteWithStateOfOrg(site.orgId, site.id)->state;
}
