#pragma once

#include "domain/analytics.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// The built-in analyser: fixed rules over the fleet figures, so the same data always gives the
// same insights. It reports itself as "auto"; "tuvo" is left for an external engine.
namespace Insights {

inline constexpr int maxSuggestions = 5;
// A site's PR counts as low at this share of the fleet's or below.
inline constexpr double lowPrShare = 0.85;
// SoH counts as falling fast at this multiple of the fleet's 7-day loss, and this many
// percentage points above it.
inline constexpr double fastLossFactor = 1.5;
inline constexpr double fastLossMarginPoints = 0.05;
inline constexpr double emptyHoursAtNight = 1;
// A battery that stays below this charge for a day (with a day's data) although the day's solar
// surplus could have filled it that far never got full.
inline constexpr double fullSocPercent = 90;
inline constexpr double fullCheckHours = 18;

// Most urgent first.
enum class Concern {
    Offline,
    BatteryCritical,
    LowPr,
    SohFalling,
    BatteryHot,
    EmptyAtNight,
    NeverFull,
};

struct Suggestion
{
    Concern concern;
    double weight; // orders suggestions of the same concern, larger first
    QString siteName;
    QString text;
};

// Every rule that holds, most urgent first.
QVector<Suggestion> findings(const Analytics::FleetFigures &fleet);

// One paragraph with the fleet's state in figures; `findings` as found above.
QString summary(const Analytics::FleetFigures &fleet, const QVector<Suggestion> &findings);

// The "ai/insights" reply: the summary and the first maxSuggestions findings.
QJsonObject insightsJson(const Analytics::FleetFigures &fleet);

// Texts shared with the answers.
QString energyText(double kwh);
QString powerText(double kw);
QString durationText(double seconds);

} // namespace Insights
