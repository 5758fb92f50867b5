#include "domain/readings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

// Reading a device's batch: the fast reader for the plain form devices send, and the general
// JSON parser that names what is wrong with anything else.
namespace Readings {

namespace {

struct Range
{
    std::string_view member;
    double minimum;
    double maximum;
    bool required;
    std::optional<double> Store::Reading::*target; // null for the required ac_kw
};

// The members a device may send, in the order they are checked.
const Range ranges[] = {
    {"ac_kw", 0, 1e7, true, nullptr},
    {"load_kw", 0, 1e7, false, &Store::Reading::loadKw},
    {"soc", 0, 100, false, &Store::Reading::soc},
    {"batt_temp", -50, 120, false, &Store::Reading::battTemp},
    {"soh", 0, 100, false, &Store::Reading::soh},
    {"poa_w_m2", 0, 2000, false, &Store::Reading::poaWm2},
    {"pr", 0, 2, false, &Store::Reading::pr},
};

QString numberText(double value)
{
    return QString::number(value, 'g', 12);
}

// Fills `reading` from `object`; returns the bad member and what is wrong with it.
std::optional<std::pair<QString, QString>> readOne(const QJsonObject &object, double now,
                                                   Store::Reading *reading)
{
    const QJsonValue ts = object.value(QLatin1String("ts"));
    if (ts.isUndefined() || ts.isNull()) {
        reading->ts = now;
    } else if (!ts.isDouble() || !std::isfinite(ts.toDouble()) || ts.toDouble() < earliestTs ||
               ts.toDouble() > now + clockSkewSeconds) {
        return std::make_pair(QStringLiteral("ts"),
                              QStringLiteral("must be seconds since 1970, from 2000 up to the present"));
    } else {
        reading->ts = ts.toDouble();
    }

    for (const Range &range : ranges) {
        const QString member = QLatin1String(range.member.data(), qsizetype(range.member.size()));
        const QJsonValue value = object.value(member);
        if (value.isUndefined() || value.isNull()) {
            if (range.required)
                return std::make_pair(member, QStringLiteral("is required"));
            continue;
        }
        const double number = value.toDouble();
        if (!value.isDouble() || !std::isfinite(number) || number < range.minimum || number > range.maximum) {
            return std::make_pair(member, QStringLiteral("must be a number from %1 to %2")
                                              .arg(numberText(range.minimum), numberText(range.maximum)));
        }
        if (range.target)
            reading->*range.target = number;
        else
            reading->acKw = number;
    }
    return std::nullopt;
}

// Reads the plain form devices send, a reading object or an array of them whose members are
// the known ones, each once, with a number or null, straight into readings without building a
// document. Anything else, and any value out of range, leaves the body to the general parser,
// which gives the same readings for what this accepts and names what is wrong otherwise.
class PlainBatchReader
{
  public:
    PlainBatchReader(const QByteArray &body, double now)
        : m_p(body.constData())
        , m_end(body.constData() + body.size())
        , m_now(now)
    {}

    bool read(QVector<Store::Reading> *readings)
    {
        skipSpace();
        if (*m_p == '{') {
            if (!readReading(readings))
                return false;
        } else if (consume('[')) {
            do {
                skipSpace();
                if (!readReading(readings))
                    return false;
                skipSpace();
            } while (consume(','));
            if (!consume(']'))
                return false;
        } else {
            return false;
        }
        skipSpace();
        return m_p == m_end && !readings->isEmpty(); // the whole body, a NUL in it included
    }

  private:
    // The members in the order of `ranges`, after the time stamp.
    static constexpr int memberCount = 1 + int(std::size(ranges));

    void skipSpace()
    {
        while (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')
            ++m_p;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool consume(char c)
    {
        if (*m_p != c)
            return false;
        ++m_p;
        return true;
    }

    // The member a key names (0 for "ts", then the index in `ranges` + 1), or -1.
    int readKey()
    {
        if (*m_p != '"')
            return -1;
        const char *start = ++m_p;
        while ((*m_p >= 'a' && *m_p <= 'z') || *m_p == '_' || isDigit(*m_p))
            ++m_p;
        if (*m_p != '"')
            return -1;
        const std::string_view key(start, size_t(m_p - start));
        ++m_p;
        if (key == "ts")
            return 0;
        for (int i = 0; i < int(std::size(ranges)); ++i) {
            if (key == ranges[i].member)
                return i + 1;
        }
        return -1;
    }

    // A JSON number (strict grammar) or null; false for anything else.
    bool readValue(std::optional<double> *value)
    {
        if (m_p[0] == 'n' && m_p[1] == 'u' && m_p[2] == 'l' && m_p[3] == 'l') { // the NUL at the end stops it
            m_p += 4;
            value->reset();
            return true;
        }
        const char *start = m_p;
        if (*m_p == '-')
            ++m_p;
        if (*m_p == '0') {
            ++m_p;
        } else if (isDigit(*m_p)) {
            while (isDigit(*m_p))
                ++m_p;
        } else {
            return false;
        }
        if (*m_p == '.') {
            if (!isDigit(*++m_p))
                return false;
            while (isDigit(*m_p))
                ++m_p;
        }
        if (*m_p == 'e' || *m_p == 'E') {
            ++m_p;
            if (*m_p == '+' || *m_p == '-')
                ++m_p;
            if (!isDigit(*m_p))
                return false;
            while (isDigit(*m_p))
                ++m_p;
        }
        double number = 0;
        const std::from_chars_result result = std::from_chars(start, m_p, number);
        // A negative zero is left to the general parser, which may read it as an integer.
        if (result.ec != std::errc() || result.ptr != m_p || !std::isfinite(number) ||
            (number == 0 && *start == '-'))
            return false;
        *value = number;
        return true;
    }

    bool readReading(QVector<Store::Reading> *readings)
    {
        if (!consume('{'))
            return false;
        std::optional<double> values[memberCount];
        int seen = 0;
        skipSpace();
        if (!consume('}')) {
            do {
                skipSpace();
                const int member = readKey();
                if (member < 0 || (seen & (1 << member)))
                    return false;
                seen |= 1 << member;
                skipSpace();
                if (!consume(':'))
                    return false;
                skipSpace();
                if (!readValue(&values[member]))
                    return false;
                skipSpace();
            } while (consume(','));
            if (!consume('}'))
                return false;
        }

        Store::Reading reading;
        if (!values[0]) {
            reading.ts = m_now;
        } else if (*values[0] < earliestTs || *values[0] > m_now + clockSkewSeconds) {
            return false;
        } else {
            reading.ts = *values[0];
        }
        for (int i = 0; i < int(std::size(ranges)); ++i) {
            const Range &range = ranges[i];
            const std::optional<double> &value = values[i + 1];
            if (!value) {
                if (range.required)
                    return false;
                continue;
            }
            if (*value < range.minimum || *value > range.maximum)
                return false;
            if (range.target)
                reading.*range.target = value;
            else
                reading.acKw = *value;
        }
        readings->append(reading);
        return true;
    }

    const char *m_p; // the body ends with a NUL, which no rule matches
    const char *m_end;
    double m_now;
};

} // namespace

Parsed parse(const QByteArray &body, double now)
{
    Parsed parsed;
    // A device's reading takes well over 64 bytes; a batch of shorter ones grows the list.
    parsed.readings.reserve(body.size() / 64 + 1);
    if (PlainBatchReader(body, now).read(&parsed.readings))
        return parsed;
    parsed.readings.clear();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    QJsonArray items;
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        items.append(document.object());
    } else if (error.error == QJsonParseError::NoError && document.isArray()) {
        items = document.array();
    } else {
        parsed.error = QStringLiteral("the body must be a reading object or an array of them");
        return parsed;
    }
    if (items.isEmpty()) {
        parsed.error = QStringLiteral("the batch holds no readings");
        return parsed;
    }

    parsed.readings.reserve(items.size());
    for (int i = 0; i < items.size(); ++i) {
        if (!items.at(i).isObject()) {
            parsed.readings.clear();
            parsed.index = i;
            parsed.error = QStringLiteral("reading %1 is not an object").arg(i);
            return parsed;
        }
        Store::Reading reading;
        if (const auto bad = readOne(items.at(i).toObject(), now, &reading)) {
            parsed.readings.clear();
            parsed.index = i;
            parsed.field = bad->first;
            parsed.error = QStringLiteral("reading %1: %2 %3").arg(i).arg(bad->first, bad->second);
            return parsed;
        }
        parsed.readings.append(reading);
    }
    return parsed;
}

} // namespace Readings
