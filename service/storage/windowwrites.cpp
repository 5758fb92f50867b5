#include "storage/analyticsqueries.h"
#include "storage/database.h"
#include "storage/query.h"
#include "storage/rows.h"
#include "storage/sqltext.h"

#include <QSet>

#include <cmath>
#include <vector>

// Writing a batch's window pieces and summing their hours again, where the two databases are
// driven differently: SQLite one kept statement per piece and per hour (a statement costs it
// little), PostgreSQL one statement for all the pieces and one for all the hours, each column
// an array (every statement is a round trip there).
namespace Store {

namespace {

std::vector<std::optional<double>> hoursOf(const QVector<WindowPiece> &pieces)
{
    QSet<double> hours;
    for (const WindowPiece &p : pieces)
        hours.insert(std::floor(p.bucket / windowHourSeconds) * windowHourSeconds);
    return std::vector<std::optional<double>>(hours.cbegin(), hours.cend());
}

void sumHoursAgain(qint64 siteId, const QVector<WindowPiece> &pieces)
{
    if (Database::isPostgres()) {
        static const Sql::Text all(SqlText::sumWindowHoursSql());
        Sql::Query q = Sql::cached(all);
        q->bind(0, siteId);
        q->bindArray(1, hoursOf(pieces));
        q->bind(2, siteId);
        q->executeDeferred();
        return;
    }
    static const Sql::Text sql(SqlText::sumWindowHourSql());
    Sql::Query q = Sql::cached(sql);
    for (const std::optional<double> &hour : hoursOf(pieces)) {
        q->bind(0, siteId);
        q->bind(1, *hour);
        q->bind(2, siteId);
        q->bind(3, *hour);
        q->bind(4, *hour + windowHourSeconds);
        q->execute();
    }
}

void writePieces(const Sql::Text &oneByOne, const Sql::Text &atOnce, qint64 siteId,
                 const QVector<WindowPiece> &pieces)
{
    if (pieces.isEmpty())
        return;
    if (Database::isPostgres()) {
        Sql::Query q = Sql::cached(atOnce);
        bindPieceArrays(*q, siteId, pieces);
        q->executeDeferred();
    } else {
        Sql::Query q = Sql::cached(oneByOne);
        for (const WindowPiece &p : pieces) {
            bindPiece(*q, siteId, p);
            q->execute();
        }
    }
    sumHoursAgain(siteId, pieces);
}

} // namespace

void addWindowPieces(qint64 siteId, const QVector<WindowPiece> &pieces)
{
    static const Sql::Text oneByOne(SqlText::addWindowPieceSql());
    static const Sql::Text atOnce(SqlText::addWindowPieceArraysSql());
    writePieces(oneByOne, atOnce, siteId, pieces);
}

void replaceWindowPieces(qint64 siteId, const QVector<WindowPiece> &pieces)
{
    static const Sql::Text oneByOne(SqlText::replaceWindowPieceSql());
    static const Sql::Text atOnce(SqlText::replaceWindowPieceArraysSql());
    writePieces(oneByOne, atOnce, siteId, pieces);
}

} // namespace Store
