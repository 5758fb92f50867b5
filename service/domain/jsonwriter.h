#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>

#include <cmath>
#include <optional>

// Writes compact JSON straight into bytes, for replies with many records where building a
// QJsonObject per record costs more than the answer. Values print as QJsonDocument prints
// them: whole numbers without a fraction, others in the shortest form that reads back exactly.
class JsonWriter
{
  public:
    QByteArray take() { return std::move(m_out); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // The next member of the open object; its value follows.
    void key(const char *name)
    {
        separate();
        m_out += '"';
        m_out += name;
        m_out += "\":";
        m_afterKey = true;
    }

    void value(const QString &text)
    {
        separate();
        m_out += '"';
        for (const char c : text.toUtf8()) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                m_out += '\\';
                m_out += c;
            } else if (u < 0x20) {
                m_out += "\\u00";
                m_out += "0123456789abcdef"[u >> 4];
                m_out += "0123456789abcdef"[u & 15];
            } else {
                m_out += c;
            }
        }
        m_out += '"';
    }

    void value(double number)
    {
        separate();
        if (!std::isfinite(number)) {
            m_out += "null";
        } else if (number == std::floor(number) && std::abs(number) < 9007199254740992.0) {
            m_out += QByteArray::number(qint64(number));
        } else {
            m_out += QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
        }
    }

    void value(const std::optional<double> &number)
    {
        if (number) {
            value(*number);
        } else {
            separate();
            m_out += "null";
        }
    }

  private:
    void separate()
    {
        if (m_afterKey)
            m_afterKey = false;
        else if (m_needComma)
            m_out += ',';
        m_needComma = true;
    }

    void open(char bracket)
    {
        separate();
        m_out += bracket;
        m_needComma = false;
    }

    void close(char bracket)
    {
        m_out += bracket;
        m_needComma = true;
    }

    QByteArray m_out;
    bool m_needComma = false;
    bool m_afterKey = false;
};
