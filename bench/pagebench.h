#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QAbstractScrollArea;
class QLayout;
class QListView;
class QPainter;
class QRect;
class QWidget;

// Shared pieces of the page benchmarks: process CPU time, memory figures, the bare-Qt fetch of
// a reply, and the settling of a window until it has painted.
namespace PageBench {

// CPU time of the whole process (every thread, the network one included), in milliseconds.
double cpuMs();

// CPU time of the calling thread, in milliseconds.
double threadCpuMs();

// The load average of the machine over the last 1, 5 and 15 minutes ("1.23 0.98 0.75").
QByteArray loadAverage();

// Resident set size now and its peak since resetPeakRss(), in MiB (0 where not available).
double rssMiB();
double peakRssMiB();
void resetPeakRss();

double median(QList<double> values);

// Sizes from the command line after the run count, or `defaults`.
QList<int> sizesFrom(int argc, char *argv[], const QList<int> &defaults);
int runsFrom(int argc, char *argv[], int fallback);

// The application style sheet and font fallback, as the console installs them.
void installTheme();

// GET `url` with a plain network manager, waiting in a local event loop: how bare Qt fetches.
QByteArray fetch(const QString &url);

// Runs what the redraw left for the event loop (queued shows, layout requests, deferred
// deletes) and paints `window` at once.
void settleAndPaint(QWidget *window);

// Empties `layout` at once: widgets deleted, items deleted.
void deleteItems(QLayout *layout);

// Empties `list` at once, the fastest way bare Qt can: widgets and items deleted while the
// list is hidden.
void deleteRows(QLayout *list);

// Shows a list that was filled while hidden: sized first by its scroll area (if any), so that
// its rows are laid out once, before they are shown; then only the widgets in view are marked
// for repainting (a marked widget costs the next paint a look at each of its siblings).
void showOnce(QWidget *list);

// CPU time of `redraw` until its window has painted.
double timeRedraw(QWidget *window, const std::function<void()> &redraw);

struct Row
{
    int size;
    double consoleMs; // median of the runs
    double baselineMs;
    double consoleFastestMs; // fastest run: the least disturbed by other work on the machine
    double baselineFastestMs;
};

// The console's redraw and the baseline's, timed alternately `runs` times; their medians and
// fastest runs.
Row timeAlternately(int size, int runs, QWidget *console, const std::function<void()> &consoleRedraw,
                    QWidget *baseline, const std::function<void()> &baselineRedraw);

// Prints one line per size and the cost per added row between consecutive sizes: medians, then
// fastest runs.
void printTable(const char *title, const char *unit, const QList<Row> &rows);

// Makes a window and does what is timed, writing its CPU time to `ms`: a first show, or a first
// switch to a tab. The window is handed back to be deleted after the timing.
using Fresh = std::function<std::unique_ptr<QWidget>(double &ms)>;

// The console's and the baseline's fresh windows, made alternately `runs` times.
Row timeFreshAlternately(int size, int runs, const Fresh &console, const Fresh &baseline);

// Scrolls `area` from top to bottom in `steps` equal steps, each followed by the paint of what it
// left to repaint; the CPU time of this thread per step.
struct ScrollSteps
{
    double maxMs = 0;
    double medianMs = 0;
    double paintsPerStep = 0; // paint events widgets received, a check that each step painted
};
ScrollSteps scrollThrough(QWidget *window, QAbstractScrollArea *area, int steps);

// Prints the scroll figures of the console and the baseline, one line per size of `unit`s.
void printScrollTable(const char *what, const char *unit, int steps, const QList<int> &sizes,
                      const QList<ScrollSteps> &console, const QList<ScrollSteps> &baseline,
                      const QList<QByteArray> &loads);

// Paints one row of a bare list into `rect`.
using PaintRow = std::function<void(QPainter *painter, const QRect &rect, int row)>;

// Puts a QListView, whose delegate paints each row with `paintRow` at `rowHeight` px and `spacing`
// px apart, where the scroll area around `list` was: the plain Qt way to show a long list, with
// nothing built per row. Set its row count with setListRows.
QListView *listViewInPlaceOf(QWidget *list, int rowHeight, int spacing, PaintRow paintRow);
void setListRows(QListView *view, int count);

// A card's panel, as the style sheet draws QFrame#card and QPushButton#cardbtn.
void paintCardPanel(QPainter *painter, const QRect &rect);
// `text` in `rect` at `px` pixels (bold if `bold`), in `color`, aligned by `flags`.
void paintText(QPainter *painter, const QRect &rect, const QString &text, int px, bool bold,
               const QString &color, int flags);

} // namespace PageBench
