#pragma once

// A service with three operators in three organisations, two of them signed in; shared by the
// API suites.
#include "serviceprocess.h"

#include <QJsonObject>

#include <memory>

namespace ApiFixture {

inline const QString alice = QStringLiteral("alice@one.example");
inline const QString bob = QStringLiteral("bob@two.example");
inline const QString carol = QStringLiteral("carol@three.example");
inline const QString password = QStringLiteral("correct horse battery");

using NewSite = CreatedSite;

CreatedSite createSite(const ApiClient &client, const QString &name, double dcKw = 1000,
                       double bessKwh = 500);
QJsonObject siteRecord(const ApiClient &client, int id);
int seriesCount(const ApiClient &client, int id, int hours);
QJsonObject reading(double ts, double acKw);

class SignedIn
{
  protected:
    // Adds the operators and starts the service; from a test's initTestCase.
    void startService();

    ServiceProcess service;
    std::unique_ptr<ApiClient> one; // alice, organisation "Org One"
    std::unique_ptr<ApiClient> two; // bob, organisation "Org Two"
};

} // namespace ApiFixture
