#pragma once

// A service context over a real SQLite database in a temporary folder, and the small helpers the
// running-figures tests share.
#include "domain/readings.h"
#include "domain/servicecontext.h"
#include "storage/store.h"

#include <QTemporaryDir>

#include <memory>

// 2024-10-04 00:00 UTC: the day most fixtures live in.
constexpr double day = 20000 * 86400.0;

Store::Reading reading(double ts, double acKw);

// Equal within rounding: the stored sums add in another order than a test does.
bool close(double a, double b);

class FiguresFixture
{
  protected:
    // Opens the database and the context; from a test's initTestCase.
    void openDatabase();

    qint64 newOrg();
    // A site created well before the fixtures' readings; its token through `token`.
    Store::Site newSite(qint64 orgId, double bessKwh, QByteArray *token = nullptr);
    // A batch as the ingest route hands it over: the device's token checked, then stored. None
    // when the token is refused.
    std::optional<Readings::IngestResult> ingestWithToken(const QByteArray &token, const QByteArray &body,
                                                          double now);
    Store::SiteState stateOf(const Store::Site &site);

    QTemporaryDir m_dir;
    std::unique_ptr<ServiceContext> m_context;
    int m_orgs = 0;
};
