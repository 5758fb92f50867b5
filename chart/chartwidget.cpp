#include "chart/chartwidget.h"

#include "base/jsonread.h"
#include "base/palette.h"

#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {

constexpr double inset = 10.0; // the plot area's margin on every side

const QColor gridColor(255, 255, 255, 18);
const QColor generationColor(Palette::green);
const QColor loadColor(Palette::amber);
const QColor socColor(Palette::lime);

double squaredDistanceToSegment(const QPointF &point, const QPointF &from, const QPointF &to)
{
    const QPointF along = to - from;
    const double lengthSquared = QPointF::dotProduct(along, along);
    const double t = lengthSquared > 0
                         ? std::clamp(QPointF::dotProduct(point - from, along) / lengthSquared, 0.0, 1.0)
                         : 0.0;
    const QPointF offset = point - (from + t * along);
    return QPointF::dotProduct(offset, offset);
}

// Whether every vertex strictly between `from` and `to` lies within `tolerance` of the segment
// joining those two.
bool runIsStraight(const QVector<QPointF> &vertices, int from, int to, double tolerance)
{
    for (int i = from + 1; i < to; ++i) {
        if (squaredDistanceToSegment(vertices.at(i), vertices.at(from), vertices.at(to)) >
            tolerance * tolerance)
            return false;
    }
    return true;
}

// Leaves out the vertices that lie within a tenth of a pixel of the line drawn without them. A
// week's series puts several samples on every pixel, and the stroker's cost grows with each
// vertex, while a tenth of a pixel is far below what antialiasing can show.
QVector<QPointF> withoutInvisibleVertices(const QVector<QPointF> &vertices)
{
    constexpr double tolerance = 0.1;
    constexpr int longestRun = 32; // bounds the work per vertex
    if (vertices.size() < 3)
        return vertices;
    QVector<QPointF> kept{vertices.first()};
    int anchor = 0;
    for (int end = 2; end < vertices.size(); ++end) {
        if (end - anchor > longestRun || !runIsStraight(vertices, anchor, end, tolerance)) {
            anchor = end - 1;
            kept.append(vertices.at(anchor));
        }
    }
    kept.append(vertices.last());
    return kept;
}

// Strokes the line through `vertices` in pieces of a few dozen segments. The raster engine slows
// down sharply on one long outline (a week's series has thousands of segments), while short
// pieces render the same line several times faster. A dashed pen carries its dash phase from
// piece to piece, so the pattern runs on as if the line were one path.
void strokeInPieces(QPainter &painter, const QVector<QPointF> &vertices, QPen pen)
{
    constexpr int segmentsPerPiece = 64;
    double dashPeriod = 0; // in pen widths, like the pattern
    for (double length : pen.dashPattern())
        dashPeriod += length;
    const bool dashed = pen.style() == Qt::CustomDashLine && dashPeriod > 0;

    double dashPhase = 0;
    for (int start = 0; start + 1 < vertices.size(); start += segmentsPerPiece) {
        const int end = std::min<int>(start + segmentsPerPiece, vertices.size() - 1);
        QPainterPath piece(vertices.at(start));
        for (int i = start + 1; i <= end; ++i)
            piece.lineTo(vertices.at(i));
        if (dashed)
            pen.setDashOffset(dashPhase);
        painter.setPen(pen);
        painter.drawPath(piece);
        if (dashed)
            dashPhase = std::fmod(dashPhase + piece.length() / pen.widthF(), dashPeriod);
    }
}

QPen solidPen(const QColor &color, double width)
{
    return QPen(QBrush(color), width);
}

} // namespace

ChartWidget::ChartWidget()
{
    setMinimumHeight(150);
}

ChartWidget::~ChartWidget() = default;

const QVector<ChartWidget::Sample> &ChartWidget::samples()
{
    // Comparing arrays that share their data is one pointer comparison, so a paint of unchanged
    // points costs nothing here; the copy kept also makes any change to `points` detach from it.
    if (points == m_convertedPoints && m_samples.size() == points.size()) {
        m_convertedPoints = points; // an equal array assigned anew: share it, compare faster next time
        return m_samples;
    }
    m_samples.clear();
    m_samples.reserve(points.size());
    for (const QJsonValue &point : std::as_const(points)) {
        const QJsonObject object = point.toObject();
        m_samples.append({jsonNumber(object, "ts"), jsonNumber(object, "ac_kw"),
                          jsonNumber(object, "load_kw"), jsonNumber(object, "soc")});
    }
    m_convertedPoints = points;
    return m_samples;
}

void ChartWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (points.size() < 2)
        return;

    const double w = width();
    const double h = height();
    const double left = inset;
    const double right = w - inset;
    const double top = inset;
    const double baseline = h - inset;
    const double plotWidth = w - 2 * inset;
    const double plotHeight = h - 2 * inset;

    const bool power = mode == 0;
    const QVector<Sample> &samples = this->samples();

    // The first and the last sample span the time axis, whatever lies between them.
    const double t0 = samples.first().ts;
    const double t1 = t0 < samples.last().ts ? samples.last().ts : t0 + 1;
    const auto xAt = [&](double ts) { return left + (ts - t0) / (t1 - t0) * plotWidth; };

    if (!power) {
        // State of charge on a fixed 0–100 % scale, whatever the data holds.
        QVector<QPointF> soc;
        soc.reserve(samples.size());
        for (const Sample &sample : samples)
            soc.append({xAt(sample.ts), baseline - sample.soc / 100.0 * plotHeight});
        strokeInPieces(painter, withoutInvisibleVertices(soc), solidPen(socColor, 2));
        return;
    }

    // The scale starts at 0 kW and never falls below 1 kW, so a quiet site stays near the baseline.
    double vmax = 1.0;
    for (const Sample &sample : samples)
        vmax = std::max({vmax, sample.acKw, sample.loadKw});
    const auto yAt = [&](double kw) { return baseline - kw / vmax * plotHeight; };

    QVector<QPointF> generation;
    QVector<QPointF> load;
    generation.reserve(samples.size());
    load.reserve(samples.size());
    for (const Sample &sample : samples) {
        const double x = xAt(sample.ts);
        generation.append({x, yAt(sample.acKw)});
        load.append({x, yAt(sample.loadKw)});
    }

    generation = withoutInvisibleVertices(generation);
    load = withoutInvisibleVertices(load);

    painter.setPen(solidPen(gridColor, 1));
    for (int i = 1; i <= 3; ++i) {
        const double y = top + i * 0.25 * plotHeight;
        painter.drawLine(QPointF(left, y), QPointF(right, y));
    }

    QPainterPath area(QPointF(left, baseline));
    for (const QPointF &vertex : generation)
        area.lineTo(vertex);
    area.lineTo(right, baseline);
    area.closeSubpath();
    // The fade runs over the whole widget, not just the plot area.
    QLinearGradient fade(0, 0, 0, h);
    QColor fadeColor = generationColor;
    fadeColor.setAlpha(75);
    fade.setColorAt(0, fadeColor);
    fadeColor.setAlpha(0);
    fade.setColorAt(1, fadeColor);
    painter.fillPath(area, fade);

    strokeInPieces(painter, generation, solidPen(generationColor, 2));

    QPen dashed = solidPen(loadColor, 1.6);
    dashed.setDashPattern({4, 4}); // dashes and gaps of 4 pen widths
    strokeInPieces(painter, load, dashed);
}
