#pragma once

#include "storage/store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <optional>

struct ServiceContext;

// Device ingest: the one road by which readings enter the store, used by POST ingest and by
// the demo simulator alike.
namespace Readings {

// Earliest time stamp accepted (2000-01-01), and how far ahead of the service's clock a
// device's clock may run.
inline constexpr double earliestTs = 946684800;
inline constexpr double clockSkewSeconds = 300;

struct Parsed
{
    QVector<Store::Reading> readings;
    QString error;  // empty when every reading is valid
    QString field;  // the first bad member, when one is to blame
    int index = -1; // position of the bad reading in the batch
};

// One reading object or an array of them. The batch is valid only as a whole.
Parsed parse(const QByteArray &body, double now);

// AC output against what the array would give at standard efficiency for the irradiance;
// none when the sun is too low for the ratio to mean anything.
std::optional<double> performanceRatio(double acKw, double dcKw, std::optional<double> poaWm2);

struct Outcome
{
    int status = 200;
    QJsonObject body;
};

// Checks the token, validates the batch and stores it durably with the alert rules applied,
// all or nothing.
Outcome ingest(const ServiceContext &context, const QByteArray &token, const QByteArray &body, double now);

} // namespace Readings
