#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <type_traits>

// A JSON body as a client sends it: compact, one line. Shared by the console, service and bench
// helpers.
inline QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Only for a real QJsonArray: a template, so that a braced list, compactJson({{"name", …}}), still
// means an object.
template <typename Array, std::enable_if_t<std::is_same_v<Array, QJsonArray>, int> = 0>
QByteArray compactJson(const Array &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}
