#pragma once

#include "storage/store.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>

// Moving values between QtSql and the store's types; for the store's own query files only.
namespace Store {

// A bound value that is NULL when absent (typed, so every driver binds it as a number).
inline QVariant nullable(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

inline std::optional<double> optionalDouble(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
}

// The columns readingFrom() reads, in its order, without a table prefix.
inline const QString readingColumns = QStringLiteral("ts, ac_kw, load_kw, soc, batt_temp, soh, poa_w_m2, pr");

// A reading from the readingColumns of `q`, starting at column `first`.
inline Reading readingFrom(const QSqlQuery &q, int first)
{
    Reading r;
    r.ts = q.value(first).toDouble();
    r.acKw = q.value(first + 1).toDouble();
    r.loadKw = optionalDouble(q.value(first + 2));
    r.soc = optionalDouble(q.value(first + 3));
    r.battTemp = optionalDouble(q.value(first + 4));
    r.soh = optionalDouble(q.value(first + 5));
    r.poaWm2 = optionalDouble(q.value(first + 6));
    r.pr = optionalDouble(q.value(first + 7));
    return r;
}

} // namespace Store
