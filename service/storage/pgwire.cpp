/*
 * Helpers for PostgreSQL's wire forms that keep no state: which column types are read in binary, a
 * double's bit pattern for its binary form, exact text for a double, and ? placeholders rewritten
 * as numbered ones.
 */
#include "storage/pgwire.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace PgWire {

bool isTextType(Oid type)
{
    return type == textType || type == varcharType || type == bpcharType || type == nameType ||
           type == jsonType;
}

// The fixed-width numbers and booleans are read in binary, and so are the types isTextType names;
// any other type answers false.
bool readsInBinary(Oid type)
{
    switch (type) {
    case boolType:
    case int2Type:
    case int4Type:
    case int8Type:
    case oidType:
    case float4Type:
    case float8Type:
        return true;
    default:
        return isTextType(type);
    }
}

quint64 bitsOf(double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double doubleOf(quint64 bits)
{
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

QByteArray numberText(double value)
{
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    char buffer[32];
    // Without a format, std::to_chars writes the shortest text that reads back as the same double;
    // 32 bytes hold the longest, such as -1.7976931348623157e+308.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return QByteArray(buffer, int(end - buffer));
}

QByteArray numberedPlaceholders(const QByteArray &sql, int *count)
{
    QByteArray out;
    out.reserve(sql.size() + 16);
    *count = 0;
    char quote = 0; // the quote character while inside quotes
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const char c = sql.at(i);
        if (quote) {
            // A doubled quote closes and at once reopens, so in 'it''s ?' the ? stays inside the
            // quotes and is not numbered.
            if (c == quote)
                quote = 0;
            out.append(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            out.append(c);
        } else if (c == '-' && i + 1 < sql.size() && sql.at(i + 1) == '-') {
            const qsizetype end = sql.indexOf('\n', i);
            const qsizetype stop = end < 0 ? sql.size() : end;
            out.append(sql.mid(i, stop - i));
            // stop - 1, so the loop's ++i lands on the newline, which is then copied as an
            // ordinary character.
            i = stop - 1;
        } else if (c == '?') {
            out.append('$').append(QByteArray::number(++*count));
        } else {
            out.append(c);
        }
    }
    return out;
}


} // namespace PgWire
