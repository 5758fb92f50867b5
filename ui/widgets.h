#pragma once

#include <QList>
#include <QString>

class QFrame;
class QGridLayout;
class QJsonValue;
class QLabel;
class QLayout;

// Figure colours shared by the pages.
namespace Palette {
inline const QString green = QStringLiteral("#00E58F");
inline const QString neutral = QStringLiteral("#E9F1EC");
inline const QString amber = QStringLiteral("#FFC24B");
} // namespace Palette

// One KPI card's content.
struct Kpi
{
    QString caption;
    QString value; // already formatted with its unit
    QString color; // style-sheet colour of the figure
};

// An empty card panel (a QFrame named "card"); the caller gives it a layout and contents.
QFrame *makeCard();
// A card with a small caption over a value.
QFrame *makeStatTile(const QString &caption, const QString &value);
// A card with a caption over a large figure in `color`.
QFrame *makeKpiCard(const QString &caption, const QString &value, const QString &color);
// Empties `grid` and fills it with one KPI card per entry, three to a row.
void fillKpiGrid(QGridLayout *grid, const QList<Kpi> &kpis);
// Empties `layout` (nested layouts included): widgets go to deleteLater, items are deleted.
void clearLayout(QLayout *layout);
// A label with an inline style string.
QLabel *makeStyledLabel(const QString &text, const QString &style);
// A label for text from the service or an operator, shown as typed and never as markup.
QLabel *makePlainLabel(const QString &text, const QString &style, const QString &objectName);
// `value` in fixed-point notation with `decimals` decimals ("12.34").
QString fixed(double value, int decimals);
// A JSON number in fixed-point with `unit` after it; anything else (null, absent, a string, a
// boolean) the en dash alone, so that a missing figure never reads as a measured 0.
QString numberOrDash(const QJsonValue &value, int decimals, const QString &unit = QString());
// How long ago `secsSinceEpoch` was, in the largest whole unit ("5m ago").
QString timeAgo(double secsSinceEpoch);
