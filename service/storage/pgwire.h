#pragma once

#include <QByteArray>
#include <QtEndian>

#include <vector>

#include <libpq-fe.h>

// PostgreSQL's binary wire forms of the values pgstatement.cpp sends and reads, and its
// numbered placeholders.
namespace PgWire {

// The type ids of PostgreSQL's built-in types that are sent or read in binary here
// (pg_type.oid; fixed since the catalogue began).
enum TypeId : Oid {
    boolType = 16,
    nameType = 19,
    int8Type = 20,
    int2Type = 21,
    int4Type = 23,
    textType = 25,
    oidType = 26,
    jsonType = 114,
    float4Type = 700,
    float8Type = 701,
    int8ArrayType = 1016,
    float8ArrayType = 1022,
    bpcharType = 1042,
    varcharType = 1043,
};

bool isTextType(Oid type);
// The column types whose binary form is read here; a statement with any other column is read
// as text.
bool readsInBinary(Oid type);

template<typename T>
void appendBigEndian(QByteArray *out, T value)
{
    char bytes[sizeof(T)];
    qToBigEndian(value, bytes);
    out->append(bytes, sizeof(T));
}

template<typename T>
T fromBigEndian(const char *bytes)
{
    return qFromBigEndian<T>(bytes);
}

quint64 bitsOf(double value);
double doubleOf(quint64 bits);
// A number as PostgreSQL reads it back exactly (shortest round trip; its words for the
// non-finite ones).
QByteArray numberText(double value);

// A one-dimensional array in PostgreSQL's binary form: dimensions, then each element's length
// (-1 for NULL) and bytes.
template<typename T, typename Write>
QByteArray arrayOf(const std::vector<T> &values, Oid elementType, bool hasNulls, Write write)
{
    QByteArray out;
    out.reserve(20 + int(values.size()) * 12);
    appendBigEndian<qint32>(&out, values.empty() ? 0 : 1);
    appendBigEndian<qint32>(&out, hasNulls ? 1 : 0);
    appendBigEndian<quint32>(&out, elementType);
    if (!values.empty()) {
        appendBigEndian<qint32>(&out, qint32(values.size()));
        appendBigEndian<qint32>(&out, 1);
    }
    for (const T &value : values)
        write(&out, value);
    return out;
}

// `sql` with its ? placeholders numbered as PostgreSQL's $1, $2, … (not inside quotes or
// comments); `count` gets how many there were.
QByteArray numberedPlaceholders(const QByteArray &sql, int *count);

} // namespace PgWire
