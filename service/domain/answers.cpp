/*
 * Answers a free-text question about a fleet from its computed figures alone. The question is
 * normalised to spaced lower-case words, and a site named in it takes precedence over everything
 * else. Otherwise keyword lists pick one topic in a fixed priority order, and most/least words
 * choose which end the extreme search looks at. Each topic has its own sentence builder over
 * FleetFigures. The normalised site names are memoised in the shared analysis's Derived when there
 * is one.
 */
#include "domain/answers.h"

#include "domain/insights.h"
#include "domain/numbertext.h"

#include <QStringList>

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace Answers {

namespace {

using Analytics::FleetFigures;
using Analytics::SiteFigures;
using Insights::durationText;
using Insights::energyText;
using Insights::powerText;
using NumberText::celsius;
using NumberText::fixed;
using NumberText::percent;

// Lower case, every run of other characters as one space, and a space at both ends, so that
// " pr " finds the word and " produc" any word that begins so.
QString normalised(const QString &text)
{
    // Example: "How's PR at Site-9?" becomes " how s pr at site 9 ", which " pr " then finds as a
    // whole word.
    QString folded = text.toCaseFolded();
    for (QChar &c : folded) {
        if (!c.isLetterOrNumber())
            c = QLatin1Char(' ');
    }
    // simplified() collapses the runs of spaces and trims the ends before the single spaces are
    // added back.
    return QLatin1Char(' ') + folded.simplified() + QLatin1Char(' ');
}

bool mentions(const QString &question, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (question.contains(QLatin1String(key)))
            return true;
    }
    return false;
}

enum class Topic { Offline, Alerts, Temperature, Health, Charge, Performance, Output, Carbon, None };

// The first topic whose words the question holds; earlier topics win.
Topic topicOf(const QString &q)
{
    // The list order decides ties between topics: "which sites are down" is Offline, "critical
    // temperature" is Alerts, and "power down" is Offline, not Output. A key with a trailing
    // space, such as " temp ", must match a whole word.
    static const std::vector<std::pair<Topic, std::vector<const char *>>> topics{
        {Topic::Offline,
         {" offline", " off line", " online", " down ", " disconnect", " silent", " unreachable"}},
        {Topic::Alerts, {" alert", " alarm", " warning", " critical", " incident"}},
        {Topic::Temperature, {" hot", " temperat", " temp ", " warm", " heat", " overheat", " cool"}},
        {Topic::Health, {" soh ", " health", " degrad", " wear"}},
        {Topic::Charge, {" soc ", " state of charge", " charge", " empt"}},
        {Topic::Performance, {" pr ", " performance", " perf ", " ratio", " underperform", " efficien"}},
        {Topic::Output, {" produc", " generat", " output", " energy", " yield", " mwh ", " kwh ", " power"}},
        {Topic::Carbon, {" co2 ", " carbon", " emission"}},
    };
    for (const auto &[topic, words] : topics) {
        for (const char *word : words) {
            if (q.contains(QLatin1String(word)))
                return topic;
        }
    }
    return Topic::None;
}

bool asksForLeast(const QString &q)
{
    return mentions(
        q, {" least", " lowest", " worst", " fewest", " smallest", " minimum", " weakest", " poorest"});
}

bool asksForMost(const QString &q)
{
    return mentions(q, {" most", " highest", " best", " top ", " largest", " biggest", " maximum",
                        " strongest", " greatest"});
}

// The site whose value is largest (or smallest), among those that have one; the first on ties.
const SiteFigures *extreme(const FleetFigures &fleet,
                           const std::function<std::optional<double>(const SiteFigures &)> &value,
                           bool largest)
{
    const SiteFigures *best = nullptr;
    std::optional<double> bestValue;
    for (const SiteFigures &s : fleet.sites) {
        const std::optional<double> v = value(s);
        // Strict comparison keeps the first site on ties; sites with no value are skipped, and
        // none with a value gives nullptr.
        if (v && (!bestValue || (largest ? *v > *bestValue : *v < *bestValue))) {
            best = &s;
            bestValue = v;
        }
    }
    return best;
}

// Every site's name as questions are searched for it, in site order.
QStringList siteNames(const FleetFigures &fleet)
{
    QStringList names;
    names.reserve(fleet.sites.size());
    for (const SiteFigures &s : fleet.sites)
        names.append(normalised(s.site.name));
    return names;
}

// The longest site name the question holds as whole words.
const SiteFigures *namedSite(const FleetFigures &fleet, const QString &q)
{
    // A shared analysis keeps its names for every question asked of it.
    const QStringList names = fleet.derived
                                  ? fleet.derived->siteNames.get([&fleet] { return siteNames(fleet); })
                                  : siteNames(fleet);
    qsizetype named = -1;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &name = names.at(i);
        // A blank name normalises to spaces that every question holds, so it is skipped. Among the
        // matches the longest wins: in " how is north ridge doing ", " north ridge " beats " north
        // ".
        if (name.trimmed().isEmpty() || !q.contains(name))
            continue;
        if (named < 0 || name.size() > names.at(named).size())
            named = i;
    }
    return named < 0 ? nullptr : &fleet.sites.at(named);
}

QString joined(const QStringList &parts)
{
    // ["a", "b", "c"] gives "a, b and c"; one part is returned as it is, and none gives an empty
    // string.
    if (parts.size() < 2)
        return parts.join(QString());
    return parts.mid(0, parts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           parts.constLast();
}

QString siteStatus(const FleetFigures &fleet, const SiteFigures &s)
{
    // The rest of the status dereferences `latest`, so a site with no readings stops here.
    if (!s.latest)
        return QStringLiteral("%1 has sent no readings yet.").arg(s.site.name);
    QString text =
        s.online
            ? QStringLiteral("%1 is online, producing %2 now").arg(s.site.name, powerText(s.latest->acKw))
            : QStringLiteral("%1 is offline, with no readings for %2")
                  .arg(s.site.name, durationText(fleet.now - s.latest->ts));
    text += QStringLiteral("; in the last 24 hours it made %1").arg(energyText(s.day.energyKwh));
    text += s.pr ? QStringLiteral(" at PR %1.").arg(fixed(*s.pr, 2))
                 : QStringLiteral(" (no irradiance data for a PR).");

    QStringList battery;
    // Charge is reported only for battery sites, while health and peak temperature are reported
    // whenever present.
    if (s.site.hasBattery() && s.latest->soc)
        battery << QStringLiteral("is at %1 charge").arg(percent(*s.latest->soc));
    if (s.soh)
        battery << QStringLiteral("has SoH %1").arg(percent(*s.soh));
    if (s.day.maxTempC)
        battery << QStringLiteral("peaked at %1").arg(celsius(*s.day.maxTempC));
    if (!battery.isEmpty())
        text += QStringLiteral(" Its battery ") + joined(battery) + QLatin1Char('.');
    return text;
}

QString offlineSites(const FleetFigures &fleet)
{
    QStringList offline;
    for (const SiteFigures &s : fleet.sites) {
        if (s.online)
            continue;
        // Sites with no readings at all count as offline too.
        offline << (s.latest ? QStringLiteral("%1 (no readings for %2)")
                                   .arg(s.site.name, durationText(fleet.now - s.latest->ts))
                             : QStringLiteral("%1 (no readings yet)").arg(s.site.name));
    }
    const int total = int(fleet.sites.size());
    if (offline.isEmpty())
        return total == 1 ? QStringLiteral("Your one site is online.")
                          : QStringLiteral("All %1 sites are online.").arg(total);
    // Example: one of three offline reads "1 of 3 sites is offline: North (no readings for …).".
    return QStringLiteral("%1 of %2 %3 offline: %4.")
        .arg(QString::number(offline.size()), QString::number(total),
             offline.size() == 1 ? QStringLiteral("sites is") : QStringLiteral("sites are"), joined(offline));
}

QString openAlerts(const FleetFigures &fleet)
{
    const Analytics::AlertCounts &a = fleet.alerts;
    if (a.total() == 0)
        return QStringLiteral("There are no open alerts.");
    QString text = QStringLiteral("There %1: %2 critical, %3 warning and %4 info.")
                       .arg(a.total() == 1 ? QStringLiteral("is 1 open alert")
                                           : QStringLiteral("are %1 open alerts").arg(a.total()),
                            QString::number(a.critical), QString::number(a.warning), QString::number(a.info));
    const Store::Alert *newest = nullptr;
    // openAlerts is newest first, so this picks the newest critical alert if there is one,
    // otherwise the newest alert of any severity. An empty list leaves only the counts sentence.
    for (const Store::Alert &alert : fleet.openAlerts) {
        if (!newest ||
            (alert.severity == QLatin1String("critical") && newest->severity != QLatin1String("critical")))
            newest = &alert;
    }
    if (newest) {
        text += QStringLiteral(" The newest %1 is at %2: %3.")
                    .arg(newest->severity == QLatin1String("critical") ? QStringLiteral("critical one")
                                                                       : QStringLiteral("one"),
                         newest->siteName, newest->message);
    }
    return text;
}

QString hottestBattery(const FleetFigures &fleet)
{
    const SiteFigures *s = extreme(
        fleet, [](const SiteFigures &f) { return f.day.maxTempC; }, true);
    if (!s)
        return QStringLiteral("No site reported a battery temperature in the last 24 hours.");
    return QStringLiteral("%1 has the hottest battery: it reached %2 in the last 24 hours.")
        .arg(s->site.name, celsius(*s->day.maxTempC));
}

QString stateOfHealth(const FleetFigures &fleet, bool highest)
{
    const SiteFigures *s = extreme(
        fleet, [](const SiteFigures &f) { return f.soh; }, highest);
    if (!s)
        return QStringLiteral("No battery site has reported its state of health (SoH) yet.");
    QString text = QStringLiteral("%1 has the %2 battery SoH: %3")
                       .arg(s->site.name, highest ? QStringLiteral("highest") : QStringLiteral("lowest"),
                            percent(*s->soh));
    if (s->sohLoss7d)
        text += QStringLiteral(", down %1 points in 7 days").arg(fixed(*s->sohLoss7d, 2));
    return text + QLatin1Char('.');
}

QString stateOfCharge(const FleetFigures &fleet, bool highest)
{
    const auto soc = [](const SiteFigures &f) -> std::optional<double> {
        // Only battery sites with a reading take part, so the `latest` dereferences below hold.
        return f.site.hasBattery() && f.latest ? f.latest->soc : std::nullopt;
    };
    const SiteFigures *s = extreme(fleet, soc, highest);
    if (!s)
        return QStringLiteral("No battery site has reported its state of charge yet.");
    return QStringLiteral("%1 has the %2 state of charge: %3%4.")
        .arg(s->site.name, highest ? QStringLiteral("highest") : QStringLiteral("lowest"),
             percent(*s->latest->soc),
             s->online
                 ? QString()
                 : QStringLiteral(", last reported %1 ago").arg(durationText(fleet.now - s->latest->ts)));
}

QString performance(const FleetFigures &fleet, bool highest)
{
    const SiteFigures *s = extreme(
        fleet, [](const SiteFigures &f) { return f.pr; }, highest);
    // A site PR implies positive nameplate and irradiation, so the fleet average exists whenever a
    // site has one; both are checked anyway.
    if (!s || !fleet.avgPr)
        return QStringLiteral(
            "No site reported irradiance in the last 24 hours, so there is no PR to compare.");
    return QStringLiteral("%1 has the %2 PR over the last 24 hours: %3, against the fleet's %4.")
        .arg(s->site.name, highest ? QStringLiteral("highest") : QStringLiteral("lowest"), fixed(*s->pr, 2),
             fixed(*fleet.avgPr, 2));
}

QString production(const FleetFigures &fleet, bool most)
{
    // Energy always has a value, so any site qualifies and `s` is non-null whenever the fleet has
    // sites, which answer() ensures.
    const SiteFigures *s = extreme(
        fleet, [](const SiteFigures &f) -> std::optional<double> { return f.day.energyKwh; }, most);
    return QStringLiteral("%1 produced the %2 in the last 24 hours: %3.")
        .arg(s->site.name, most ? QStringLiteral("most") : QStringLiteral("least"),
             energyText(s->day.energyKwh));
}

QString today(const FleetFigures &fleet)
{
    return QStringLiteral("The fleet has made %1 since midnight (UTC), avoiding %2 t of CO2.")
        .arg(energyText(fleet.energyTodayMwh * 1000), fixed(fleet.co2TodayT, 2));
}

QString notUnderstood(const FleetFigures &fleet)
{
    const QString example = fleet.sites.isEmpty() ? QStringLiteral("how a site is doing")
                                                  : QStringLiteral("how a site is doing (“How is %1 doing?”)")
                                                        .arg(fleet.sites.constFirst().site.name);
    return QStringLiteral(
               "I don't understand that question yet. I can tell you which site produces the most or the "
               "least, has the lowest PR, the hottest battery or the lowest SoH or state of charge, which "
               "sites are offline, how much energy and CO2 the fleet made today, what the open alerts "
               "are, or %1.")
        .arg(example);
}

} // namespace

QString answer(const FleetFigures &fleet, const QString &question)
{
    const QString q = normalised(question);
    // A named site wins over any topic: "is North offline?" gets North's full status.
    if (const SiteFigures *site = namedSite(fleet, q))
        return siteStatus(fleet, *site);

    const Topic topic = topicOf(q);
    // The help text is chosen before the empty-fleet check, so an empty fleet still gets the
    // example-free help.
    if (topic == Topic::None)
        return notUnderstood(fleet);
    if (fleet.sites.isEmpty())
        return QStringLiteral("Your fleet has no sites yet, so there is nothing to report.");

    // Both most and least words in one question mean least.
    const bool highest = asksForMost(q) && !asksForLeast(q);
    switch (topic) {
    case Topic::Offline:
        return offlineSites(fleet);
    case Topic::Alerts:
        return openAlerts(fleet);
    case Topic::Temperature:
        return hottestBattery(fleet);
    case Topic::Health:
        return stateOfHealth(fleet, highest);
    case Topic::Charge:
        return stateOfCharge(fleet, highest);
    case Topic::Performance:
        return performance(fleet, highest);
    case Topic::Output:
        // Output without a most or least word reports today's fleet totals; Carbon and None fall
        // through to the same totals.
        if (asksForMost(q) || asksForLeast(q))
            return production(fleet, !asksForLeast(q));
        return today(fleet);
    case Topic::Carbon:
    case Topic::None:
        break;
    }
    return today(fleet);
}

} // namespace Answers
