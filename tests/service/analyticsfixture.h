#pragma once

// A real service with four organisations: a planted fleet whose figures are worked out by hand,
// another that beats it everywhere, an empty one and a calm one. Shared by the analytics suites.
#include "serviceprocess.h"

#include <QJsonArray>

#include <initializer_list>
#include <memory>
#include <utility>

namespace AnalyticsFixture {

inline const QString password = QStringLiteral("figures by hand");

using Extra = std::initializer_list<std::pair<const char *, double>>;

QJsonObject reading(double ts, double acKw, Extra extra = {});

class PlantedFleets
{
  protected:
    // Signs the four operators in and posts every fleet's readings; from a test's initTestCase.
    void plantFleets();

    ServiceProcess service;
    std::unique_ptr<ApiClient> one;   // the planted fleet
    std::unique_ptr<ApiClient> two;   // another organisation, with figures that beat all of one's
    std::unique_ptr<ApiClient> empty; // no sites at all
    std::unique_ptr<ApiClient> calm;  // a fleet where nothing stands out
    double t = 0;                     // when the readings were posted

    // The four recent readings of a site are 10 minutes apart, the last one a minute ago.
    double recent(int i) const { return t - 1860 + 600 * i; }

    QString ask(const ApiClient &client, const QString &question);

  private:
    void addSite(const ApiClient &client, const QString &name, double dcKw, double bessKwh,
                 const QJsonArray &readings);
    void plantFleetOne();
    void plantFleetTwo();
    void plantCalmFleet();
};

} // namespace AnalyticsFixture
