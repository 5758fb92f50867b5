/*
 * Streams one organisation's export as text that follows QJsonDocument's indented layout. The top
 * object is written by hand, and the alert and reading arrays are filled element by element from
 * store callbacks. The members in between come from a printed QJsonObject with its braces cut off.
 * ChunkedWriter gathers the text into pieces of about 64 KiB and stops passing them on once the
 * writer refuses one.
 */
#include "domain/exportdata.h"

#include "domain/alerts.h"
#include "domain/fleet.h"
#include "domain/servicecontext.h"
#include "storage/store.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace ExportData {

namespace {

// `object` printed as an element of a top-level array: every line indented by eight spaces.
QByteArray indentedElement(const QJsonObject &object)
{
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Without this chop, the loop below would add a trailing indent after the last line.
    text.chop(1); // the final line break
    // Eight spaces means two levels of four: the element sits inside the top object and its array.
    QByteArray out = "        ";
    out.reserve(text.size() * 2);
    for (char c : text) {
        out.append(c);
        if (c == '\n')
            out.append("        ");
    }
    return out;
}

// Collects the document in pieces of about this size before handing them on.
constexpr qsizetype chunkBytes = 64 * 1024;

class ChunkedWriter
{
  public:
    explicit ChunkedWriter(const Writer &write)
        : m_write(write)
    {
        m_buffer.reserve(chunkBytes + 4096);
    }

    bool alive() const { return m_alive; }

    void append(const QByteArray &text)
    {
        m_buffer.append(text);
        if (m_buffer.size() >= chunkBytes)
            flush();
    }

    bool flush()
    {
        // After a refused piece, later text is only discarded, and callers notice through alive().
        if (m_alive && !m_buffer.isEmpty())
            m_alive = m_write(m_buffer);
        m_buffer.clear();
        return m_alive;
    }

  private:
    // Only a reference is held, so the Writer must outlive this object, as it does inside write().
    const Writer &m_write;
    QByteArray m_buffer;
    bool m_alive = true;
};

} // namespace

bool write(const ServiceContext &context, qint64 orgId, double now, const Writer &writeChunk)
{
    ChunkedWriter out(writeChunk);
    // The members in the order QJsonDocument prints them (by name): alerts, exported_at,
    // readings_since, sites; then the readings, written one by one.
    out.append("{\n    \"alerts\": [");
    bool first = true;
    Store::forEachAlertOfOrg(orgId, [&](const Store::Alert &alert) {
        out.append(first ? "\n" : ",\n");
        out.append(indentedElement(Alerts::alertJson(alert)));
        first = false;
        // Returning false once the reader is gone stops the store from reading further alerts.
        return out.alive();
    });
    out.append("\n    ],\n");

    QJsonArray sites;
    for (const Store::SiteWithState &entry : Store::sitesWithStateOfOrg(orgId))
        sites.append(Fleet::siteJson(entry.site, entry.state.latest, now, context.settings.offlineSeconds));
    const QJsonObject rest{
        {QStringLiteral("exported_at"), now},
        {QStringLiteral("readings_since"), now - readingDays * 86400.0},
        {QStringLiteral("sites"), sites},
    };
    // Indented toJson prints "{\n", the three members at four spaces, and then "\n}\n". Cutting
    // both ends leaves just the member lines, which continue the hand-written object after the
    // alerts.
    QByteArray text = QJsonDocument(rest).toJson(QJsonDocument::Indented);
    text.chop(3);      // "\n}\n"
    text.remove(0, 2); // "{\n"
    out.append(text);
    out.append(",\n    \"readings\": [");
    first = true;
    Store::forEachReadingOfOrg(orgId, now - readingDays * 86400.0,
                               [&](qint64 siteId, const Store::Reading &r) {
                                   QJsonObject reading = Fleet::readingJson(r);
                                   reading.insert(QStringLiteral("site_id"), siteId);
                                   out.append(first ? "\n" : ",\n");
                                   out.append(indentedElement(reading));
                                   first = false;
                                   return out.alive();
                               });
    // With no readings, the array is closed on the same line as its opening bracket.
    out.append(first ? "]\n}\n" : "\n    ]\n}\n");
    // Sends the remaining text, and returns false if this piece or any earlier one was refused.
    return out.flush();
}

} // namespace ExportData
