#pragma once

#include <QWidget>

#include <functional>
#include <map>

class QScrollArea;

// A scrolling column of equally tall rows that places its rows itself, with no layout: a layout
// stops at QLAYOUTSIZE_MAX (524,287 px, some 7,600 site cards), and every row it holds is a
// widget that exists, is shown and is marked for repainting. Only the rows in the scroll area's
// view exist; the others are built when scrolled into view and dropped when scrolled out. Rows
// are spaced and kept clear of the scroll bar as makeScrollList's column spaces them.
class RowList : public QWidget
{
  public:
    // Builds row `index` inside `list`; the row is placed and shown by the list.
    using RowBuilder = std::function<QWidget *(int index, QWidget *list)>;
    // Shows the data of row `index` in `row`, a row built for this list before.
    using RowFiller = std::function<void(QWidget *row, int index)>;

    explicit RowList(QWidget *parent = nullptr);

    // Drops every row at once (a row whose handler is running goes to deleteLater). The list
    // keeps its height, and its scroll area the scroll position, until setRows; the row builder
    // (with what it captured) is released by the next setRows, once the new one is in place.
    void clear();
    // The height of every row, from the next setRows on.
    void setRowHeight(int height) { m_rowHeight = height; }
    // `count` rows; `build` makes a row when it comes into view.
    void setRows(int count, RowBuilder build);
    // The same for rows that run no handlers of their own, which are kept and reused: the rows
    // in view are filled anew by `fill` where a redraw would build them anew, and a row scrolled
    // out of view is hidden and filled with the next row that comes into view.
    void setRows(int count, RowBuilder build, RowFiller fill);
    // Keeps `row`, built inside this list, hidden until a row filler can reuse it.
    void keepForReuse(QWidget *row);

    int count() const { return m_count; }
    // The height of its rows (0 until set).
    int rowHeight() const { return m_rowHeight; }
    // Where row `index` lies in the list, built or not.
    QRect rowRect(int index) const;
    // The rows that exist now, top to bottom.
    QList<QWidget *> builtRows() const;
    // The index of `row`, or -1 when it is not (or no longer) one of this list's rows.
    int indexOf(const QWidget *row) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void placeRows();
    void dropRow(std::map<int, QWidget *>::iterator it);
    int contentHeight() const;

    QWidget *rowFor(int index);
    void dropSpares();

    std::map<int, QWidget *> m_rows; // the built rows by index
    QList<QWidget *> m_spares;       // hidden rows kept for reuse
    RowBuilder m_build;
    RowBuilder m_retired; // the builder before clear, kept until the next setRows
    RowFiller m_fill;
    int m_count = 0;
    int m_rowHeight = 0;
    int m_keptHeight = 0; // the height shown until the next setRows
    QWidget *m_viewport = nullptr;
};

// A scroll area around a new RowList, handed back through `list`; the twin of
// makeScrollList(QVBoxLayout *&) for lists that may grow past what a layout can hold.
QScrollArea *makeScrollList(RowList *&list);

// The height a list row takes when laid out in a column, as `row` (built inside the list that
// will hold its kind, so the same style rules apply) asks for it; `row` is deleted.
int rowHeightOf(QWidget *row);
// The same, keeping `row`.
int measuredRowHeight(QWidget *row);
