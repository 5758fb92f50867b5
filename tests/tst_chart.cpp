#include "chart/chartwidget.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

namespace {

// The chart is drawn into a 220 × 150 image: plot area from x 10 to 210, y 10 to 140.
constexpr int chartWidth = 220;
constexpr int chartHeight = 150;

const QColor green(0, 229, 143);
const QColor amber(255, 194, 75);
const QColor lime(168, 255, 96);

QJsonObject sample(double ts, double acKw, double loadKw, double soc = 0)
{
    return {{"ts", ts}, {"ac_kw", acKw}, {"load_kw", loadKw}, {"soc", soc}};
}

// Two samples with the same values: flat lines across the whole plot.
QJsonArray flat(double acKw, double loadKw, double soc = 0)
{
    return {sample(0, acKw, loadKw, soc), sample(60, acKw, loadKw, soc)};
}

// Paints `chart` onto a transparent image, without any window background.
QImage paint(ChartWidget &chart)
{
    chart.resize(chartWidth, chartHeight);
    QImage image(chartWidth, chartHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    chart.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

QImage paint(const QJsonArray &points, int mode)
{
    ChartWidget chart;
    chart.points = points;
    chart.mode = mode;
    return paint(chart);
}

bool isBlank(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() != 0)
                return false;
    return true;
}

bool looksLike(const QColor &pixel, const QColor &color)
{
    return pixel.alpha() >= 128 && std::abs(pixel.red() - color.red()) <= 30 &&
           std::abs(pixel.green() - color.green()) <= 30 && std::abs(pixel.blue() - color.blue()) <= 30;
}

int countLike(const QImage &image, const QColor &color)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += looksLike(image.pixelColor(x, y), color);
    return count;
}

// Where the eye puts a line of `color`: the alpha-weighted mean height of its pixels (NaN if none).
double lineCenterY(const QImage &image, const QColor &color)
{
    double weighted = 0;
    double total = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (looksLike(pixel, color)) {
                weighted += (y + 0.5) * pixel.alpha();
                total += pixel.alpha();
            }
        }
    }
    return total > 0 ? weighted / total : std::nan("");
}

// The leftmost and rightmost columns holding an opaque-looking pixel (lines, not grid or fill).
QPair<int, int> opaqueColumns(const QImage &image)
{
    int first = image.width();
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() >= 128) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

} // namespace

class ChartTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void newChartIsEmptyPowerChart()
    {
        ChartWidget chart;
        QVERIFY(chart.points.isEmpty());
        QCOMPARE(chart.mode, 0);
        QCOMPARE(chart.minimumHeight(), 150);
        QVERIFY(!chart.parent());
        QVERIFY(!chart.autoFillBackground());
    }

    void blankForFewerThanTwoSamples_data()
    {
        QTest::addColumn<QJsonArray>("points");
        QTest::addColumn<int>("mode");
        QTest::newRow("empty power chart") << QJsonArray() << 0;
        QTest::newRow("empty state of charge") << QJsonArray() << 1;
        QTest::newRow("one sample, power chart") << QJsonArray{sample(0, 500, 500, 50)} << 0;
        QTest::newRow("one sample, state of charge") << QJsonArray{sample(0, 500, 500, 50)} << 1;
    }

    void blankForFewerThanTwoSamples()
    {
        QFETCH(QJsonArray, points);
        QFETCH(int, mode);
        // No grid, no baseline, nothing at the edges: not a single pixel.
        QVERIFY(isBlank(paint(points, mode)));
    }

    void gridAtQuarterHalfAndThreeQuarters_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("grid");
        QTest::newRow("a quarter down (y 42.5)") << 42 << true;
        QTest::newRow("half way, upper half (y 75)") << 74 << true;
        QTest::newRow("half way, lower half (y 75)") << 75 << true;
        QTest::newRow("three quarters down (y 107.5)") << 107 << true;
        QTest::newRow("just above the first line") << 41 << false;
        QTest::newRow("just below the first line") << 43 << false;
        QTest::newRow("between two lines") << 60 << false;
        QTest::newRow("just below the last line") << 108 << false;
        QTest::newRow("top of the plot area") << 10 << false;
        QTest::newRow("top edge of the widget") << 0 << false;
    }

    void gridAtQuarterHalfAndThreeQuarters()
    {
        QFETCH(int, row);
        QFETCH(bool, grid);
        // All values 0: both lines lie on the baseline, out of the way of the grid.
        const QImage image = paint(flat(0, 0), 0);
        for (int x : {15, chartWidth / 2, chartWidth - 15}) {
            const QColor pixel = image.pixelColor(x, row);
            QCOMPARE(pixel.alpha() > 0, grid);
            if (grid) {
                QVERIFY2(pixel.alpha() <= 20, "the grid is a faint line");
                QVERIFY(pixel.red() > 200 && pixel.green() > 200 && pixel.blue() > 200);
            }
        }
        // The grid stops at the plot area: nothing in the margins at the sides.
        QCOMPARE(image.pixelColor(3, row).alpha(), 0);
        QCOMPARE(image.pixelColor(chartWidth - 4, row).alpha(), 0);
    }

    void powerScale_data()
    {
        QTest::addColumn<double>("acKw");
        QTest::addColumn<double>("loadKw");
        QTest::addColumn<QColor>("line");
        QTest::addColumn<double>("expectedY");
        QTest::newRow("500 kW generation touches the top") << 500.0 << 20.0 << green << 10.0;
        QTest::newRow("500 kW load touches the top") << 20.0 << 500.0 << amber << 10.0;
        QTest::newRow("0.5 kW maximum reaches half height") << 0.5 << 0.1 << green << 75.0;
        QTest::newRow("load sets the scale for generation") << 250.0 << 500.0 << green << 75.0;
        QTest::newRow("generation sets the scale for load") << 400.0 << 100.0 << amber << 107.5;
        QTest::newRow("all zero lies on the baseline") << 0.0 << 0.0 << green << 140.0;
    }

    void powerScale()
    {
        QFETCH(double, acKw);
        QFETCH(double, loadKw);
        QFETCH(QColor, line);
        QFETCH(double, expectedY);
        const double y = lineCenterY(paint(flat(acKw, loadKw), 0), line);
        QVERIFY2(!std::isnan(y), "the line is drawn");
        QVERIFY2(std::abs(y - expectedY) <= 0.75, qPrintable(QString::number(y)));
    }

    void stateOfChargeScale_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("soc");
        QTest::addColumn<double>("expectedY");
        QTest::newRow("50 % half way") << 1 << 50.0 << 75.0;
        QTest::newRow("100 % at the top") << 1 << 100.0 << 10.0;
        QTest::newRow("0 % on the baseline") << 1 << 0.0 << 140.0;
        QTest::newRow("mode 7 draws state of charge") << 7 << 50.0 << 75.0;
        QTest::newRow("mode -1 draws state of charge") << -1 << 50.0 << 75.0;
    }

    void stateOfChargeScale()
    {
        QFETCH(int, mode);
        QFETCH(double, soc);
        QFETCH(double, expectedY);
        // Power values that a power chart would show in green over a grid.
        const QImage image = paint(flat(1, 1, soc), mode);
        const double y = lineCenterY(image, lime);
        QVERIFY2(!std::isnan(y), "the state-of-charge line is drawn");
        QVERIFY2(std::abs(y - expectedY) <= 0.75, qPrintable(QString::number(y)));
        QCOMPARE(countLike(image, green), 0);
        QCOMPARE(countLike(image, amber), 0);
        QCOMPARE(image.pixelColor(chartWidth / 2, 42).alpha(), 0); // no grid
    }

    void loadDashedOverGeneration()
    {
        // Both lines on the same height: the dashes of the load line lie on top of the
        // generation line, which shows through their gaps.
        const QImage image = paint(flat(0.5, 0.5), 0);
        int amberPixels = 0;
        int greenPixels = 0;
        for (int x = 20; x < chartWidth - 20; ++x) {
            // Amber has a strong red channel, green almost none.
            const QColor pixel = image.pixelColor(x, 75);
            amberPixels += pixel.alpha() > 200 && pixel.red() > 150;
            greenPixels += pixel.alpha() > 200 && pixel.red() < 40;
        }
        QVERIFY2(amberPixels >= 40, qPrintable(QString::number(amberPixels)));
        QVERIFY2(greenPixels >= 40, qPrintable(QString::number(greenPixels)));
    }

    void generationAreaFadesOverWholeHeight()
    {
        // Scale 1 kW, generation at the top: the area covers the whole plot height, and its
        // fade runs from alpha 75 at the widget's top edge to 0 at its bottom edge.
        const QImage image = paint(flat(1, 0), 0);
        for (int row : {20, 60, 90, 130}) {
            const QColor pixel = image.pixelColor(chartWidth / 2, row);
            const double expectedAlpha = 75.0 * (1.0 - (row + 0.5) / chartHeight);
            QVERIFY2(std::abs(pixel.alpha() - expectedAlpha) <= 2.0,
                     qPrintable(QStringLiteral("row %1: alpha %2, expected %3")
                                    .arg(row)
                                    .arg(pixel.alpha())
                                    .arg(expectedAlpha)));
            QVERIFY(pixel.green() > pixel.red() + 100);
        }
        // Above the curve there is no fill.
        QCOMPARE(image.pixelColor(chartWidth / 2, 5).alpha(), 0);
    }

    void equalTimeStampsAllAtLeftEdge_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("power chart") << 0;
        QTest::newRow("state of charge") << 1;
    }

    void equalTimeStampsAllAtLeftEdge()
    {
        QFETCH(int, mode);
        const QJsonArray points{sample(5, 100, 50, 20), sample(5, 300, 50, 90), sample(5, 200, 50, 60)};
        const QImage image = paint(points, mode);
        const QPair<int, int> columns = opaqueColumns(image);
        QVERIFY2(
            columns.first >= 8 && columns.second <= 11,
            qPrintable(QStringLiteral("lines span columns %1 to %2").arg(columns.first).arg(columns.second)));
        if (mode == 0) {
            // The area still closes through the bottom-right corner of the plot area.
            const QColor fill = image.pixelColor(chartWidth / 2, 130);
            QVERIFY(fill.alpha() > 0);
            QVERIFY(fill.green() > fill.red() + 100);
        }
    }

    void timeAxisSpansFirstToLastSample()
    {
        // The middle sample is later than the last one: it lies beyond the right edge, so the
        // 100 % peak is not drawn inside the widget.
        const QJsonArray points{sample(100, 0, 0, 0), sample(300, 0, 0, 100), sample(200, 0, 0, 0)};
        const QImage image = paint(points, 1);
        QVERIFY(countLike(image, lime) > 0);
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < chartWidth; ++x)
                QVERIFY2(!looksLike(image.pixelColor(x, y), lime),
                         qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        // The line leaves through the right edge on its way to the peak.
        QVERIFY(looksLike(image.pixelColor(chartWidth - 1, 72), lime) ||
                looksLike(image.pixelColor(chartWidth - 1, 71), lime));
    }

    void denseSeriesKeepsEveryDetail_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QColor>("line");
        QTest::addColumn<double>("levelY");
        QTest::addColumn<int>("spikeRow");
        QTest::newRow("power chart, one sample at 500 kW") << 0 << green << 75.0 << 10;
        QTest::newRow("state of charge, one sample at 0 %") << 1 << lime << 75.0 << 140;
    }

    void denseSeriesKeepsEveryDetail()
    {
        QFETCH(int, mode);
        QFETCH(QColor, line);
        QFETCH(double, levelY);
        QFETCH(int, spikeRow);
        // A week of five-minute samples, ten on every pixel: a level line with a faint ripple
        // and a single outlying sample in the middle.
        const int count = 2016;
        const int spike = 1000;
        QJsonArray points;
        for (int i = 0; i < count; ++i) {
            const double ripple = i % 2 ? 0.1 : -0.1;
            points.append(sample(i * 300, i == spike ? 500 : 250 + ripple, 0, i == spike ? 0 : 50 + ripple));
        }
        const QImage image = paint(points, mode);

        const int spikeX = qRound(10 + double(spike) / (count - 1) * (chartWidth - 20));
        bool spikeDrawn = false;
        for (int x = spikeX - 2; x <= spikeX + 2; ++x)
            for (int y = spikeRow - 1; y <= spikeRow + 1; ++y)
                spikeDrawn = spikeDrawn || looksLike(image.pixelColor(x, y), line);
        QVERIFY2(spikeDrawn, "the single outlying sample shows at its full height");

        // The line runs unbroken from the left end of the plot to the right.
        for (int x = 12; x < chartWidth - 12; ++x) {
            bool inked = false;
            for (int y = int(levelY) - 2; y <= int(levelY) + 1; ++y)
                inked = inked || looksLike(image.pixelColor(x, y), line);
            QVERIFY2(inked, qPrintable(QStringLiteral("gap at x %1").arg(x)));
        }
    }

    void redrawsFromNewData()
    {
        ChartWidget chart;
        chart.points = flat(0.5, 0.5, 50);
        QVERIFY(countLike(paint(chart), green) > 0);

        chart.mode = 1;
        chart.update();
        QImage image = paint(chart);
        QCOMPARE(countLike(image, green), 0);
        QVERIFY(std::abs(lineCenterY(image, lime) - 75.0) <= 0.75);

        chart.points = flat(0, 0, 100);
        chart.update();
        QVERIFY(std::abs(lineCenterY(paint(chart), lime) - 10.0) <= 0.75);

        chart.points = QJsonArray();
        chart.update();
        QVERIFY(isBlank(paint(chart)));
    }
};

QTEST_MAIN(ChartTest)
#include "tst_chart.moc"
