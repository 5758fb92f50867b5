/*
 * Helpers shared by the page benchmarks that time a console page against a bare-Qt baseline:
 * clocks and memory figures read from the kernel, command-line parsing, settling a window until it
 * has painted, bulk deletion and one-pass showing of list rows, alternating timing loops reduced
 * to medians and fastest runs, a scroll-through measure, a count-only list view whose delegate
 * paints every row, and the printing of result tables. The timing functions call settleAndPaint or
 * flush posted events themselves, so each figure covers the redraw up to its paint.
 */
#include "pagebench.h"

#include "app/theme.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLayout>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace PageBench {

// Process CPU time, so work done by other threads of the process (such as network I/O) is counted
// too.
double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

namespace {

// Reads one "Name: value kB" line of the process status, for example "VmRSS:   123456 kB" gives
// 123456 / 1024 ≈ 120.6 MiB; a missing file or field gives 0.
double statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

} // namespace

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("?");
    // The first three space-separated fields are the 1, 5 and 15 minute averages; the rest of the
    // line is dropped.
    return file.readAll().split(' ').mid(0, 3).join(' ');
}

double rssMiB()
{
    return statusField("VmRSS");
}

double peakRssMiB()
{
    return statusField("VmHWM");
}

void resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5"); // resets VmHWM to the current RSS
}

// Takes its list by value, so sorting leaves the caller's list alone. For {3, 1, 2}, middle is 1
// and the result is 2; for {4, 1, 3, 2}, it is (2 + 3) / 2 = 2.5. An empty list gives 0.
double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

int runsFrom(int argc, char *argv[], int fallback)
{
    // argv[1] is the run count; "0" or a non-number gives atoi 0, raised to 1, so a timing loop
    // always has a run.
    return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

QList<int> sizesFrom(int argc, char *argv[], const QList<int> &defaults)
{
    QList<int> sizes;
    // Sizes start at argv[2], after the run count; each is raised to at least 1.
    for (int i = 2; i < argc; ++i)
        sizes.append(std::max(1, std::atoi(argv[i])));
    return sizes.isEmpty() ? defaults : sizes;
}

void installTheme()
{
    installFontFallback();
    qApp->setStyleSheet(appStyleSheet());
}

QByteArray fetch(const QString &url)
{
    // Static, so every fetch reuses one manager for the life of the process.
    static QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Blocks in a nested loop until the reply finishes, so the caller's timing includes the whole
    // request.
    loop.exec();
    const QByteArray body = reply->readAll();
    delete reply;
    return body;
}

void settleAndPaint(QWidget *window)
{
    QCoreApplication::sendPostedEvents();
    // Deferred deletes are sent by naming their type, so widgets handed to deleteLater by the
    // redraw are deleted within the timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // repaint() paints at once rather than queueing an update, so the paint falls inside the
    // caller's measurement.
    window->repaint();
}

void deleteItems(QLayout *layout)
{
    // Taken out of the layout first, the widgets don't each make it search its remaining items.
    QList<QLayoutItem *> items;
    // Always takes index 0 until the layout is empty.
    while (QLayoutItem *item = layout->takeAt(0))
        items.append(item);
    for (QLayoutItem *item : std::as_const(items)) {
        delete item->widget();
        delete item;
    }
}

void deleteRows(QLayout *list)
{
    // Hidden, the rows don't each invalidate the window as they go.
    QWidget *column = list->parentWidget();
    column->hide();
    deleteItems(list);
    showOnce(column);
}

namespace {

// Drops UpdateLater events of the widgets of one list that lie outside their ancestors.
class DropOutOfView : public QObject
{
  public:
    explicit DropOutOfView(QWidget *list)
        : m_list(list)
    {}

  protected:
    // Returning true drops the event. It walks from the widget up to its window, each time moving
    // the offset to the next ancestor's origin in the widget's coordinates and clipping the area
    // to that ancestor's size; the loop stops early once nothing is left, and an empty area means
    // the widget cannot be seen.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateLater || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (!m_list->isAncestorOf(widget))
            return false;
        QRect area = widget->rect();
        QPoint offset;
        for (QWidget *w = widget; !w->isWindow() && !area.isEmpty(); w = w->parentWidget()) {
            offset -= w->pos();
            area &= QRect(offset, w->parentWidget()->size());
        }
        return area.isEmpty();
    }

  private:
    QWidget *m_list;
};

} // namespace

void showOnce(QWidget *list)
{
    // A scroll area sizes the list now, so that its rows are laid out once, while hidden.
    if (auto *scrollArea = qobject_cast<QScrollArea *>(list->parentWidget()->parentWidget())) {
        QEvent layoutRequest(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(scrollArea, &layoutRequest);
    }
    // Flushes updates posted before the show, so the filter below sees only those the show posts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    list->show();
    // Only the rows in view are marked for repainting.
    DropOutOfView filter(list);
    // Installed on the application, since the updates are posted to each row widget, and removed
    // before the stack object goes away.
    qApp->installEventFilter(&filter);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    qApp->removeEventFilter(&filter);
}

double timeRedraw(QWidget *window, const std::function<void()> &redraw)
{
    const double start = cpuMs();
    redraw();
    settleAndPaint(window);
    return cpuMs() - start;
}

// The two redraws alternate run by run, so load on the machine falls on both alike. runs must be
// at least 1, since the minimum is read from each list.
Row timeAlternately(int size, int runs, QWidget *console, const std::function<void()> &consoleRedraw,
                    QWidget *baseline, const std::function<void()> &baselineRedraw)
{
    QList<double> consoleMs, baselineMs;
    for (int run = 0; run < runs; ++run) {
        consoleMs.append(timeRedraw(console, consoleRedraw));
        baselineMs.append(timeRedraw(baseline, baselineRedraw));
    }
    return {size, median(consoleMs), median(baselineMs),
            *std::min_element(consoleMs.cbegin(), consoleMs.cend()),
            *std::min_element(baselineMs.cbegin(), baselineMs.cend())};
}

Row timeFreshAlternately(int size, int runs, const Fresh &console, const Fresh &baseline)
{
    QList<double> consoleMs, baselineMs;
    for (int run = 0; run < runs; ++run) {
        // One pass times the console, the other the baseline, each pair pointing at its factory
        // and its list of times.
        for (const auto &[fresh, times] : {std::pair{&console, &consoleMs}, std::pair{&baseline, &baselineMs}}) {
            double ms = 0;
            std::unique_ptr<QWidget> window = (*fresh)(ms);
            times->append(ms);
            // The window is deleted after its time is taken, and the deferred deletes it leaves
            // are flushed, so neither adds to the next measurement.
            window.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    return {size, median(consoleMs), median(baselineMs),
            *std::min_element(consoleMs.cbegin(), consoleMs.cend()),
            *std::min_element(baselineMs.cbegin(), baselineMs.cend())};
}

namespace {

// Counts the paint events that widgets receive.
class PaintCounter : public QObject
{
  public:
    int count = 0;

  protected:
    // Sees every event of every object, and counts only paints; nothing is filtered out.
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

ScrollSteps scrollThrough(QWidget *window, QAbstractScrollArea *area, int steps)
{
    QScrollBar *bar = area->verticalScrollBar();
    // Starts at the top and paints there outside the timing and before the counter is installed.
    bar->setValue(0);
    settleAndPaint(window);
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    QList<double> stepMs;
    for (int step = 1; step <= steps; ++step) {
        // Thread CPU time, unlike timeRedraw, so only the GUI thread's work per step is counted.
        const double start = threadCpuMs();
        // The qint64 product avoids int overflow; with maximum 1000 and 4 steps the values are
        // 250, 500, 750 and 1000, so the last step always reaches the bottom.
        bar->setValue(int(qint64(bar->maximum()) * step / steps));
        // Only what the scroll left to repaint, as the screen would get it.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        stepMs.append(threadCpuMs() - start);
    }
    qApp->removeEventFilter(&paints);
    ScrollSteps result;
    result.paintsPerStep = steps > 0 ? double(paints.count) / steps : 0;
    if (!stepMs.isEmpty()) {
        result.maxMs = *std::max_element(stepMs.cbegin(), stepMs.cend());
        result.medianMs = median(stepMs);
    }
    return result;
}

namespace {

// A list model with a row count and no data: the delegate paints from the reply itself.
class CountModel : public QAbstractListModel
{
  public:
    // A flat list: only the invisible root has children, as item views expect of a list model.
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : m_count; }
    QVariant data(const QModelIndex &, int) const override { return {}; }
    void setCount(int count)
    {
        // A reset, so the view drops any cached layout and asks for the new row count.
        beginResetModel();
        m_count = count;
        endResetModel();
    }

  private:
    int m_count = 0;
};

class RowDelegate : public QStyledItemDelegate
{
  public:
    RowDelegate(int rowHeight, int spacing, PaintRow paintRow, QObject *parent)
        : QStyledItemDelegate(parent)
        , m_rowHeight(rowHeight)
        , m_spacing(spacing)
        , m_paintRow(std::move(paintRow))
    {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        // With uniform item sizes the view asks for this once; each row takes the row height plus
        // the spacing below it, and the width of 1 leaves the view's width to decide.
        return QSize(1, m_rowHeight + m_spacing);
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QRect rect = option.rect;
        // Only the row height is painted, leaving the spacing as a gap under the row.
        rect.setHeight(m_rowHeight);
        rect.setRight(rect.right() - 6); // beside the scroll bar, as the console's lists
        m_paintRow(painter, rect, index.row());
    }

  private:
    int m_rowHeight;
    int m_spacing;
    PaintRow m_paintRow;
};

} // namespace

QListView *listViewInPlaceOf(QWidget *list, int rowHeight, int spacing, PaintRow paintRow)
{
    QWidget *scrollArea = list;
    // Walks up from `list` to the first QScrollArea; `list` must have one, whose parent has a
    // layout.
    while (scrollArea && !qobject_cast<QScrollArea *>(scrollArea))
        scrollArea = scrollArea->parentWidget();
    auto *view = new QListView;
    view->setUniformItemSizes(true);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setFrameShape(QFrame::NoFrame);
    view->setModel(new CountModel);
    // Parented to the view, so the model is deleted with it.
    view->model()->setParent(view);
    view->setItemDelegate(new RowDelegate(rowHeight, spacing, std::move(paintRow), view));
    scrollArea->parentWidget()->layout()->replaceWidget(scrollArea, view);
    // Deleting the scroll area deletes `list` with it, as its descendant.
    delete scrollArea;
    return view;
}

void setListRows(QListView *view, int count)
{
    // Only valid on a view made by listViewInPlaceOf, whose model is a CountModel.
    static_cast<CountModel *>(view->model())->setCount(count);
}

void paintCardPanel(QPainter *painter, const QRect &rect)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QColor(0x26, 0x33, 0x2E));
    painter->setBrush(QColor(0x11, 0x1A, 0x17));
    // Inset by half a pixel so the one-pixel pen falls on pixel centres and the border is drawn
    // sharp.
    painter->drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter->restore();
}

void paintText(QPainter *painter, const QRect &rect, const QString &text, int px, bool bold,
               const QString &color, int flags)
{
    // No save and restore here: the painter keeps this font and pen afterwards.
    QFont font = painter->font();
    font.setPixelSize(px);
    font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    painter->setFont(font);
    painter->setPen(QColor::fromString(color));
    painter->drawText(rect, flags, text);
}

namespace {

// The per-added-row columns only appear when a size grew over the previous one: from 100 to 200
// rows, with console times of 10 and 30 ms, it prints (30 - 10) / 100 = 0.2 ms per added row. A
// zero baseline prints a ratio of 0.
void printFigures(const char *title, const char *unit, const QList<Row> &rows, bool fastest)
{
    std::printf("\n%s (CPU time until painted, %s)\n", title, fastest ? "fastest run" : "median");
    std::printf("%8s %14s %14s %7s %18s %18s\n", unit, "console ms", "bare Qt ms", "ratio",
                "console ms/added", "bare Qt ms/added");
    const auto console = [fastest](const Row &row) { return fastest ? row.consoleFastestMs : row.consoleMs; };
    const auto baseline = [fastest](const Row &row) {
        return fastest ? row.baselineFastestMs : row.baselineMs;
    };
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Row &row = rows.at(i);
        std::printf("%8d %14.1f %14.1f %7.3f", row.size, console(row), baseline(row),
                    baseline(row) > 0 ? console(row) / baseline(row) : 0.0);
        if (i > 0 && row.size > rows.at(i - 1).size) {
            const Row &previous = rows.at(i - 1);
            const double added = row.size - previous.size;
            std::printf(" %18.3f %18.3f\n", (console(row) - console(previous)) / added,
                        (baseline(row) - baseline(previous)) / added);
        } else {
            std::printf("\n");
        }
    }
}

} // namespace

void printTable(const char *title, const char *unit, const QList<Row> &rows)
{
    printFigures(title, unit, rows, false);
    printFigures(title, unit, rows, true);
    // Flushed so the table appears at once when the output goes to a pipe or a file.
    std::fflush(stdout);
}

void printScrollTable(const char *what, const char *unit, int steps, const QList<int> &sizes,
                      const QList<ScrollSteps> &console, const QList<ScrollSteps> &baseline,
                      const QList<QByteArray> &loads)
{
    std::printf("\nScrolling %s from top to bottom in %d steps (CPU time of the GUI thread per step, until "
                "painted, ms)\n",
                what, steps);
    std::printf("%8s %14s %14s %14s %14s %14s %s\n", unit, "console max", "console median", "bare Qt max",
                "bare Qt median", "paints/step", "load average");
    // Reads `console`, `baseline` and `loads` at the indices of `sizes`, so each must be at least
    // as long.
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        std::printf("%8d %14.2f %14.2f %14.2f %14.2f %7.1f/%-6.1f %s\n", sizes.at(i), console.at(i).maxMs,
                    console.at(i).medianMs, baseline.at(i).maxMs, baseline.at(i).medianMs,
                    console.at(i).paintsPerStep, baseline.at(i).paintsPerStep, loads.at(i).constData());
    }
}

} // namespace PageBench
