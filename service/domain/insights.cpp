/*
 * Turns one snapshot of fleet figures into ranked findings and a summary paragraph. findings runs
 * five rule functions over every site; each appends zero or more Suggestions to one shared vector,
 * which is then sorted by concern and weight. summary states the fleet's totals and names the site
 * of the first finding, so it needs the sorted list. insightsJson puts the two together and keeps
 * only the first maxSuggestions texts. The result depends only on the figures passed in, including
 * fleet.now.
 */
#include "domain/insights.h"

#include "domain/alerts.h"
#include "domain/numbertext.h"

#include <QJsonArray>

#include <algorithm>

namespace Insights {

namespace {

using Analytics::FleetFigures;
using Analytics::SiteFigures;
using NumberText::celsius;
using NumberText::fixed;

// The singular word is used only for exactly one: 1 gives "1 site", while 0 and 2 give "0 sites"
// and "2 sites".
QString plural(int count, const QString &one, const QString &many)
{
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? one : many);
}

// A site that never reported is weighted by its age (now minus createdAt). A silent one is
// weighted by its silence. Either way, the site that has been quiet longest sorts first among
// offline findings.
void offlineRule(const FleetFigures &fleet, const SiteFigures &s, QVector<Suggestion> *out)
{
    if (s.online)
        return;
    if (!s.latest) {
        out->append({Concern::Offline, fleet.now - s.site.createdAt, s.site.name,
                     QStringLiteral("%1 has sent no readings yet: check that its devices post to the ingest "
                                    "URL with the site's token.")
                         .arg(s.site.name)});
        return;
    }
    // For example, now 10000 and a last reading at 2800 give 7200 seconds of silence, which
    // durationText shows in hours.
    const double silent = fleet.now - s.latest->ts;
    out->append({Concern::Offline, silent, s.site.name,
                 QStringLiteral("%1 is offline: no readings for %2. Check its data link and inverter.")
                     .arg(s.site.name, durationText(silent))});
}

void temperatureRule(const SiteFigures &s, QVector<Suggestion> *out)
{
    // Fires only with a known peak at or above the warning limit. The peak is the weight, so the
    // hotter battery sorts first within its concern.
    if (!s.day.maxTempC || *s.day.maxTempC < Alerts::tempWarningC)
        return;
    const double peak = *s.day.maxTempC;
    const bool critical = peak >= Alerts::tempCriticalC;
    QString text =
        QStringLiteral("%1's battery reached %2 in the last 24 hours").arg(s.site.name, celsius(peak));
    if (s.day.hoursHot > 0) {
        text += QStringLiteral(" and ran at or above %1 for %2")
                    .arg(celsius(Alerts::tempWarningC), durationText(s.day.hoursHot * 3600));
    }
    text += critical ? QStringLiteral(", past the %1 critical limit: check its cooling at once.")
                           .arg(celsius(Alerts::tempCriticalC))
                     : QStringLiteral(": check its cooling.");
    out->append({critical ? Concern::BatteryCritical : Concern::BatteryHot, peak, s.site.name, text});
}

void prRule(const FleetFigures &fleet, const SiteFigures &s, QVector<Suggestion> *out)
{
    // Needs both the site's PR and the fleet's. With a fleet PR of 0.80 the threshold is 0.68: a
    // site at 0.68 is reported and one at 0.69 is not. The weight is the gap below the fleet.
    if (!s.pr || !fleet.avgPr || *s.pr > *fleet.avgPr * lowPrShare)
        return;
    out->append({Concern::LowPr, *fleet.avgPr - *s.pr, s.site.name,
                 QStringLiteral("%1 runs at PR %2 over 24 hours against the fleet's %3: look for soiling, "
                                "shading or an inverter fault.")
                     .arg(s.site.name, fixed(*s.pr, 2), fixed(*fleet.avgPr, 2))});
}

void sohRule(const FleetFigures &fleet, const SiteFigures &s, QVector<Suggestion> *out)
{
    if (!s.sohLoss7d)
        return;
    const double loss = *s.sohLoss7d;
    const double average = fleet.avgDegradation7d;
    // Both tests must pass. With a fleet average of 0.04, loss must reach 0.06 and also 0.09, so
    // 0.09 is reported and 0.08 is not. With an average of 0, only the 0.05 margin decides.
    if (loss < average * fastLossFactor || loss - average < fastLossMarginPoints)
        return;
    out->append({Concern::SohFalling, loss, s.site.name,
                 QStringLiteral("%1 lost %2 points of SoH in 7 days against the fleet's average of %3: "
                                "review its cycling depth and battery temperatures.")
                     .arg(s.site.name, fixed(loss, 2), fixed(average, 2))});
}

void chargeRules(const SiteFigures &s, QVector<Suggestion> *out)
{
    if (!s.site.hasBattery())
        return;
    // Short winter days leave nothing to store; only a battery that had the surplus and still
    // stayed low points at its charge settings. Such a battery is also empty at night: name the
    // cause, not the symptom.
    const bool couldHaveFilled = s.day.surplusKwh >= s.site.bessKwh * fullSocPercent / 100;
    // NeverFull needs a known peak below 90 %, at least 18 hours of SoC data and the surplus. Only
    // when it does not fire can EmptyAtNight be reported, so a site gets at most one of the two.
    if (s.day.maxSoc && *s.day.maxSoc < fullSocPercent && s.day.socHours >= fullCheckHours &&
        couldHaveFilled) {
        out->append(
            {Concern::NeverFull, fullSocPercent - *s.day.maxSoc, s.site.name,
             QStringLiteral("%1's battery peaked at %2 % in the last 24 hours although the site had %3 "
                            "of solar surplus: check its charge limit and controller.")
                 .arg(s.site.name, fixed(*s.day.maxSoc, 1), energyText(s.day.surplusKwh))});
    } else if (s.day.hoursEmptyInDark >= emptyHoursAtNight) {
        out->append({Concern::EmptyAtNight, s.day.hoursEmptyInDark, s.site.name,
                     QStringLiteral("%1's battery sat below %2 % for %3 after dark in the last 24 hours: "
                                    "raise its evening reserve or its charge target.")
                         .arg(s.site.name, fixed(Alerts::socLowPercent, 0),
                              durationText(s.day.hoursEmptyInDark * 3600))});
    }
}

} // namespace

QString energyText(double kwh)
{
    // Below 1000 the value is given in kWh with one decimal, otherwise in MWh with two: 1500
    // becomes 1.50 MWh.
    if (kwh < 1000)
        return fixed(kwh, 1) + QStringLiteral(" kWh");
    return fixed(kwh / 1000.0, 2) + QStringLiteral(" MWh");
}

QString powerText(double kw)
{
    if (kw < 1000)
        return fixed(kw, 1) + QStringLiteral(" kW");
    return fixed(kw / 1000.0, 2) + QStringLiteral(" MW");
}

QString durationText(double seconds)
{
    // Under an hour, the value is rounded to whole minutes but never below 1, so 20 seconds shows
    // as 1 min. Under 48 hours it is in hours (5400 gives 1.5 h), beyond that in days.
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(qMax(1, qRound(seconds / 60)));
    if (seconds < 48 * 3600)
        return fixed(seconds / 3600, 1) + QStringLiteral(" h");
    return fixed(seconds / 86400, 1) + QStringLiteral(" days");
}

QVector<Suggestion> findings(const FleetFigures &fleet)
{
    QVector<Suggestion> all;
    for (const SiteFigures &s : fleet.sites) {
        offlineRule(fleet, s, &all);
        temperatureRule(s, &all);
        prRule(fleet, s, &all);
        sohRule(fleet, s, &all);
        chargeRules(s, &all);
    }
    // Concerns order by their declaration in the enum, lower first. Within a concern the larger
    // weight comes first. A stable sort keeps equal entries in site order.
    std::stable_sort(all.begin(), all.end(), [](const Suggestion &a, const Suggestion &b) {
        if (a.concern != b.concern)
            return a.concern < b.concern;
        return a.weight > b.weight;
    });
    return all;
}

QString summary(const FleetFigures &fleet, const QVector<Suggestion> &findings)
{
    const int total = int(fleet.sites.size());
    // An empty fleet gets a fixed sentence before any division or figure is used.
    if (total == 0)
        return QStringLiteral(
            "Your fleet has no sites yet. Add a site and its readings will be analysed here.");

    QString text =
        QStringLiteral("%1 of %2 online, producing %3 now and %4 today (%5 t of CO2 avoided). ")
            .arg(QString::number(fleet.online),
                 plural(total, QStringLiteral("site"), QStringLiteral("sites")), powerText(fleet.powerKw),
                 energyText(fleet.energyTodayMwh * 1000), fixed(fleet.co2TodayT, 2));
    text += fleet.avgPr ? QStringLiteral("Fleet PR over 24 hours is %1").arg(fixed(*fleet.avgPr, 2))
                        : QStringLiteral("No site reported irradiance in 24 hours, so there is no fleet PR");
    text += QStringLiteral(", with %1. ")
                .arg(plural(fleet.alerts.critical, QStringLiteral("open critical alert"),
                            QStringLiteral("open critical alerts")));
    if (findings.isEmpty()) {
        text += QStringLiteral("Nothing stands out: every site is online and in line with the fleet.");
    } else {
        // The first finding is the most urgent only because findings() returns them sorted.
        text +=
            QStringLiteral("%1, most urgently at %2.")
                .arg(findings.size() == 1 ? QStringLiteral("One point needs attention")
                                          : QStringLiteral("%1 points need attention").arg(findings.size()),
                     findings.constFirst().siteName);
    }
    return text;
}

QJsonObject insightsJson(const FleetFigures &fleet)
{
    const QVector<Suggestion> ranked = findings(fleet);
    QJsonArray texts;
    // The summary counts every finding, but only the first five texts are sent. mid returns all of
    // them when there are fewer.
    for (const Suggestion &s : ranked.mid(0, maxSuggestions))
        texts.append(s.text);
    return QJsonObject{
        // Only an external engine may say "tuvo"; this analyser never does.
        {QStringLiteral("source"), QStringLiteral("auto")},
        {QStringLiteral("summary"), summary(fleet, ranked)},
        {QStringLiteral("suggestions"), texts},
        {QStringLiteral("generated_at"), fleet.now},
    };
}

} // namespace Insights
