#include "pagebench.h"

#include "app/theme.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLayout>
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

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

namespace {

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
    return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

QList<int> sizesFrom(int argc, char *argv[], const QList<int> &defaults)
{
    QList<int> sizes;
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
    static QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    delete reply;
    return body;
}

void settleAndPaint(QWidget *window)
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    window->repaint();
}

void deleteItems(QLayout *layout)
{
    // Taken out of the layout first, the widgets don't each make it search its remaining items.
    QList<QLayoutItem *> items;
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    list->show();
    // Only the rows in view are marked for repainting.
    DropOutOfView filter(list);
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

namespace {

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
    std::fflush(stdout);
}

} // namespace PageBench
