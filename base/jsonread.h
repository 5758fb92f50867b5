#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>

// Reply members through the typed accessors and their defaults: a missing or mistyped number
// reads 0, a missing string empty, a missing object or array empty.
inline double jsonNumber(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toDouble();
}

inline int jsonInt(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toInt();
}

inline QString jsonText(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

inline QJsonObject jsonObject(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toObject();
}

inline QJsonArray jsonArray(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toArray();
}
