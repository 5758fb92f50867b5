#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/jsonread.h"
#include "base/palette.h"

class QFrame;
class QGridLayout;
class QJsonValue;
class QLabel;
class QLayout;
class QPushButton;

// One KPI card's content.
struct Kpi
{
    QString caption;
    QString value; // already formatted with its unit
    QString color; // style-sheet colour of the figure
};

// An empty card panel (a QFrame named "card"); the caller gives it a layout and contents.
QFrame *makeCard(QWidget *parent = nullptr);
// A card with a small caption over a value.
QFrame *makeStatTile(const QString &caption, const QString &value);
// A card with a caption over a large figure in `color`.
QFrame *makeKpiCard(const QString &caption, const QString &value, const QString &color,
                    QWidget *parent = nullptr);
// Empties `grid` and fills it with one KPI card per entry, three to a row.
void fillKpiGrid(QGridLayout *grid, const QList<Kpi> &kpis);
// Empties `layout` (nested layouts included): widgets go to deleteLater, items are deleted.
void clearLayout(QLayout *layout);
// Empties a list of rows at once, so that a redraw's old rows are gone before its new ones are
// built. A row marked with RowInUse is only handed to deleteLater: its handler is still running.
void clearRows(QLayout *list);

// Deletes a list row that was taken out of its list; one marked with RowInUse is hidden and only
// handed to deleteLater.
void disposeRow(QWidget *row);
// Has the scroll area around `content` (its widget) size it now, as it would on its next layout
// request; nothing when `content` is not a scroll area's widget.
void sizeByScrollArea(QWidget *content);

// Marks a list row while one of its handlers runs (and waits): a redraw from inside those waits
// must not delete the row under the running handler.
class RowInUse
{
  public:
    explicit RowInUse(QWidget *row);
    ~RowInUse();
    RowInUse(const RowInUse &) = delete;
    RowInUse &operator=(const RowInUse &) = delete;

  private:
    QPointer<QWidget> m_row;
};

// Keeps the widget that holds `list` hidden while the list is filled. A row added to a shown list
// is shown on its own, and every such show lays the whole list out again; hidden, the list is
// laid out and shown once, when this goes out of scope: first sized by its scroll area, then
// shown with only the rows in view marked for repainting.
class ListFill
{
  public:
    explicit ListFill(QLayout *list);
    ~ListFill();
    ListFill(const ListFill &) = delete;
    ListFill &operator=(const ListFill &) = delete;

    QWidget *column() const { return m_column; } // the parent to build new rows in

  private:
    QPointer<QWidget> m_column;
    bool m_wasShown = false;
};

// Gives `row` its filled `layout`. A layout made with its widget posts the widget a layout
// request, and Qt merges each such post by searching every event still queued (a list's new rows
// each queue a few): quadratic in the rows of a list. Filled first and then set, it posts none;
// it is laid out when the row is shown.
void setRowLayout(QWidget *row, QLayout *layout);

// A push button with `text` and `objectName` (the style sheet's button kind), built inside
// `parent` when one is given; `cursor` other than the arrow is set on it.
QPushButton *makeButton(const QString &text, const QString &objectName,
                        Qt::CursorShape cursor = Qt::ArrowCursor, QWidget *parent = nullptr);
// "color:<color>;font-size:<px>px;", the inline style of most coloured text.
QString textStyle(const QString &color, int px);
// "font-weight:600;font-size:<px>px;", the inline style of names and figures in bold.
QString boldStyle(int px);
// "color:<color>;font-family:monospace;font-size:<px>px;", for tokens and URLs.
QString monospaceStyle(const QString &color, int px);
// `text`, escaped, in a rich-text span of `color` at `px` pixels.
QString styledSpan(const QString &text, const QString &color, int px);

// A label with an inline style string.
QLabel *makeStyledLabel(const QString &text, const QString &style, QWidget *parent = nullptr);
// A label for text from the service or an operator, shown as typed and never as markup.
// Built inside `parent` when one is given: a styled label styles itself again when it moves.
QLabel *makePlainLabel(const QString &text, const QString &style, const QString &objectName,
                       QWidget *parent = nullptr);
// `value` in fixed-point notation with `decimals` decimals ("12.34").
QString fixed(double value, int decimals);
// A JSON number in fixed-point with `unit` after it; anything else (null, absent, a string, a
// boolean) the en dash alone, so that a missing figure never reads as a measured 0.
QString numberOrDash(const QJsonValue &value, int decimals, const QString &unit = QString());

// `secsSinceEpoch` truncated toward zero, clamped to ±2^53 first (NaN counts as 0).
qint64 secondsFromService(double secsSinceEpoch);
// How long ago `secsSinceEpoch` was, in the largest whole unit ("5m ago").
QString timeAgo(double secsSinceEpoch);
