#include "ui/rowlist.h"

#include "ui/widgets.h"

#include <QEvent>
#include <QLayout>
#include <QScrollArea>

#include <algorithm>

namespace {

constexpr int rowSpacing = 8;      // between two rows, as makeScrollList's column spaces them
constexpr int scrollBarMargin = 6; // kept free on the right, beside the scroll bar
// Rows built beyond each edge of the view. None: a row is built when any part of it scrolls into
// view, which costs about a millisecond; a jump (a page, a drag of the handle) builds only what
// it shows, where one row ahead at each edge made it build two more.
constexpr int rowsNearView = 0;

} // namespace

RowList::RowList(QWidget *parent)
    : QWidget(parent)
{}

void RowList::clear()
{
    m_fill = nullptr;
    while (!m_rows.empty())
        dropRow(m_rows.begin());
    dropSpares();
    // The builder, and the reply its rows were read from, outlive the rows until the next
    // setRows: a large reply freed before the next one is parsed hands its memory back to the
    // system, and the parse pays to take it again (some 60 ms of a Refresh at 50,000 sites).
    if (m_build)
        m_retired = std::move(m_build);
    m_build = nullptr;
    m_count = 0;
}

void RowList::setRows(int count, RowBuilder build)
{
    clear();
    m_count = std::max(count, 0);
    m_build = std::move(build);
    m_keptHeight = contentHeight();
    updateGeometry();
    // The scroll area sizes the list now, so the rows are placed once, in the final view.
    sizeByScrollArea(this);
    placeRows();
    m_retired = nullptr;
}

void RowList::setRows(int count, RowBuilder build, RowFiller fill)
{
    m_count = std::max(count, 0);
    m_build = std::move(build);
    m_fill = std::move(fill);
    // The rows in view stay where they are and show their new data; those past the end are
    // kept for reuse.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it->first < m_count) {
            m_fill(it->second, it->first);
            ++it;
        } else {
            dropRow(it++);
        }
    }
    m_keptHeight = contentHeight();
    updateGeometry();
    sizeByScrollArea(this);
    placeRows();
    m_retired = nullptr;
}

void RowList::keepForReuse(QWidget *row)
{
    row->hide();
    m_spares.append(row);
}

QRect RowList::rowRect(int index) const
{
    return QRect(0, index * (m_rowHeight + rowSpacing), std::max(width() - scrollBarMargin, 0), m_rowHeight);
}

QList<QWidget *> RowList::builtRows() const
{
    QList<QWidget *> rows;
    rows.reserve(int(m_rows.size()));
    for (const auto &[index, row] : m_rows)
        rows.append(row);
    return rows;
}

int RowList::indexOf(const QWidget *row) const
{
    for (const auto &[index, built] : m_rows) {
        if (built == row)
            return index;
    }
    return -1;
}

QSize RowList::sizeHint() const
{
    return QSize(0, m_keptHeight);
}

QSize RowList::minimumSizeHint() const
{
    return sizeHint();
}

bool RowList::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::ParentChange:
        // The scroll area's viewport: when it grows, more rows come into view.
        if (m_viewport)
            m_viewport->removeEventFilter(this);
        m_viewport = parentWidget();
        if (m_viewport)
            m_viewport->installEventFilter(this);
        break;
    case QEvent::Move:   // scrolled
    case QEvent::Resize: // given its height, or a new width by the scroll area
        placeRows();
        break;
    default:
        break;
    }
    return handled;
}

bool RowList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_viewport && event->type() == QEvent::Resize)
        placeRows();
    return QWidget::eventFilter(watched, event);
}

void RowList::placeRows()
{
    if (!m_build || m_count == 0 || m_rowHeight <= 0) {
        while (!m_rows.empty())
            dropRow(m_rows.begin());
        return;
    }
    // The part of the list its viewport shows, in the list's coordinates.
    QRect view = m_viewport ? QRect(-pos(), m_viewport->size()) : rect();
    view.setHeight(std::max(view.height(), 1));
    const int pitch = m_rowHeight + rowSpacing;
    const int first = std::clamp(view.top() / pitch - rowsNearView, 0, m_count - 1);
    const int last = std::clamp(view.bottom() / pitch + rowsNearView, first, m_count - 1);

    for (auto it = m_rows.begin(); it != m_rows.end();) {
        const int index = it->first;
        if (index < first || index > last) {
            dropRow(it++);
            continue;
        }
        it->second->setGeometry(rowRect(index));
        ++it;
    }
    for (int index = first; index <= last; ++index) {
        if (m_rows.count(index))
            continue;
        QWidget *row = rowFor(index);
        row->setGeometry(rowRect(index));
        row->show();
        m_rows.emplace(index, row);
    }
}

QWidget *RowList::rowFor(int index)
{
    if (!m_fill || m_spares.isEmpty())
        return m_build(index, this);
    QWidget *row = m_spares.takeLast();
    m_fill(row, index);
    return row;
}

void RowList::dropRow(std::map<int, QWidget *>::iterator it)
{
    QWidget *row = it->second;
    m_rows.erase(it);
    if (m_fill)
        keepForReuse(row);
    else
        disposeRow(row);
}

void RowList::dropSpares()
{
    while (!m_spares.isEmpty())
        disposeRow(m_spares.takeLast());
}

int RowList::contentHeight() const
{
    return m_count > 0 ? m_count * m_rowHeight + (m_count - 1) * rowSpacing : 0;
}

QScrollArea *makeScrollList(RowList *&list)
{
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list = new RowList;
    scroll->setWidget(list);
    return scroll;
}

int rowHeightOf(QWidget *row)
{
    const int height = measuredRowHeight(row);
    delete row;
    return height;
}

int measuredRowHeight(QWidget *row)
{
    // Polished, the labels have the fonts of their style sheets; activated, a layout with a
    // minimum-size constraint has given its widget that minimum.
    row->ensurePolished();
    if (QLayout *layout = row->layout())
        layout->activate();
    // As a column layout sizes a widget it holds.
    const QSize size = row->sizeHint()
                           .expandedTo(row->minimumSizeHint())
                           .boundedTo(row->maximumSize())
                           .expandedTo(row->minimumSize());
    return size.height();
}
