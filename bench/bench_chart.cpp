// Paints the power chart and the state-of-charge chart into a 780 × 200 image and reports the
// time per paint for a day (288 samples), a week (2016) and a week at one-minute steps (10080).
//
//   bench_chart [paints per case]    (default 200)

#include "chart/chartwidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

namespace {

// A 2.5 MW site's samples over `count` steps of `stepSeconds`, shaped like what the service
// sends: a daylight generation curve with a little inverter jitter, a load with a morning and an
// evening peak and a few percent of noise, and a battery that charges by day and empties in the
// evening. Seeded, so every run paints the same data.
QJsonArray makeSeries(int count, int stepSeconds)
{
    const double pi = 3.14159265358979;
    const double dcKw = 2500;
    std::mt19937 random(20240601);
    const auto jitter = [&random](double spread) {
        return 1 + std::uniform_real_distribution<double>(-spread, spread)(random);
    };
    const auto bump = [](double hour, double centre, double width) {
        return std::exp(-(hour - centre) * (hour - centre) / (2 * width * width));
    };

    QJsonArray series;
    for (int i = 0; i < count; ++i) {
        const double ts = 1700000000.0 + double(i) * stepSeconds;
        const double hour = std::fmod(ts, 86400.0) / 3600.0;
        const double sun = std::max(0.0, std::sin((hour - 6) / 12 * pi));
        const double acKw = 0.8 * dcKw * std::pow(sun, 1.2) * jitter(0.005);
        const double loadKw =
            0.25 * dcKw * (0.55 + 0.35 * bump(hour, 8, 1.5) + 0.6 * bump(hour, 19.5, 2)) * jitter(0.03);
        const double soc = 55 + 35 * std::sin((hour - 11) / 24 * 2 * pi);
        series.append(QJsonObject{{"ts", ts}, {"ac_kw", acKw}, {"load_kw", loadKw}, {"soc", soc}});
    }
    return series;
}

struct Timing
{
    double wallMs;
    double cpuMs; // this process's CPU time: steadier than wall time on a busy machine
};

Timing timePerPaint(ChartWidget &chart, QImage &image, int paints)
{
    chart.render(&image, QPoint(), QRegion(), QWidget::RenderFlags()); // warm-up
    const std::clock_t cpuStart = std::clock();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < paints; ++i)
        chart.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    const double wallMs = double(timer.nsecsElapsed()) / 1e6 / paints;
    const double cpuMs = double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC / paints;
    return {wallMs, cpuMs};
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int paints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    QImage image(780, 200, QImage::Format_ARGB32_Premultiplied);
    ChartWidget chart;
    chart.resize(image.size());

    struct Case
    {
        int samples;
        int stepSeconds;
    };
    for (const Case &c : {Case{288, 300}, Case{2016, 300}, Case{10080, 60}}) {
        chart.points = makeSeries(c.samples, c.stepSeconds);
        for (int mode : {0, 1}) {
            chart.mode = mode;
            image.fill(Qt::transparent);
            const Timing t = timePerPaint(chart, image, paints);
            std::printf("%-16s %6d samples: %8.3f ms per paint (CPU %.3f ms; %d paints)\n",
                        mode == 0 ? "power chart" : "state of charge", c.samples, t.wallMs, t.cpuMs, paints);
        }
    }
    return 0;
}
