/*
 * Simulates one solar site, optionally with a battery, one step at a time. step works out the
 * local solar hour and day of year, then clear-sky irradiance scaled by a smoothed passing-cloud
 * factor and a per-day overcast draw, then AC output and load, then the battery's charge,
 * temperature and health, and last whether the link is down. Random draws come from the model's
 * own Mersenne Twister seeded at construction, while dayOvercast builds a fresh generator per day
 * from the seed and the day. Charge, health and the end times of clouds, heat episodes and outages
 * carry from step to step, so steps assume increasing time.
 */
#include "sim/sitemodel.h"

#include <QtMath>

#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

double gauss(double x, double centre, double width)
{
    const double d = (x - centre) / width;
    return std::exp(-0.5 * d * d);
}

double dayOfYear(double ts)
{
    return std::fmod(ts / 86400.0 - 10957.0, 365.2422) + 1; // days since 2000-01-01
}

double solarHour(double longitude, double ts)
{
    // Local solar hour from UTC seconds, shifted 15° of longitude per hour. Adding 48 keeps the
    // value positive before the last fmod. Example: 12:00 UTC at longitude −120 gives 12 − 8 + 48
    // = 52, and 52 mod 24 = 4.
    return std::fmod(std::fmod(ts, 86400.0) / 3600.0 + longitude / 15.0 + 48.0, 24.0);
}

double round(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

} // namespace

SiteModel::SiteModel(const SiteProfile &profile, quint32 seed)
    : m_profile(profile)
    , m_random(seed)
    , m_seed(seed)
    , m_soh(profile.initialSoh)
{
    // The starting charge is drawn from the seeded generator, 40–70 %; resumeFrom may overwrite
    // it.
    m_soc = uniform(40, 70);
    m_battTemp = 20;
}

void SiteModel::resumeFrom(const Store::Reading &last)
{
    // Only values present in the stored reading are taken over, so a solar-only reading leaves the
    // defaults in place.
    if (last.soc)
        m_soc = *last.soc;
    if (last.soh)
        m_soh = *last.soh;
    if (last.battTemp)
        m_battTemp = *last.battTemp;
}

double SiteModel::uniform(double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(m_random);
}

bool SiteModel::happens(double perDay, double dt)
{
    // Chance of at least one event in dt seconds at perDay events per day: 1 −
    // e^(−perDay·dt/86400). At 0.2 per day over a 300 s step that is about 0.0007. A rate of 0
    // short-circuits, so no number is drawn and the generator's sequence is not advanced.
    return perDay > 0 && uniform(0, 1) < 1 - std::exp(-perDay * dt / 86400.0);
}

// Some days are overcast all day; which ones is fixed by the site's seed and the date.
double SiteModel::dayOvercast(double ts) const
{
    // The day index counts UTC days since 1970, so the overcast day changes at UTC midnight, not
    // at the site's local midnight.
    const quint32 day = quint32(ts / 86400.0);
    std::mt19937 dayRandom(m_seed * 7919u + day);
    const double draw = std::uniform_real_distribution<double>(0, 1)(dayRandom);
    // A day is overcast with probability cloudiness × 0.35 and then keeps 0.25 to 0.5 of the
    // light, depending on where the draw falls. Example: cloudiness 0.5 gives a threshold of
    // 0.175, and a draw of 0.0875 gives 0.375.
    if (draw < m_profile.cloudiness * 0.35)
        return 0.25 + 0.25 * draw / (m_profile.cloudiness * 0.35);
    return 1.0;
}

double SiteModel::sunElevationSine(double latitude, double longitude, double ts)
{
    // Declination comes from a sine approximation over the year, and the hour angle is 15° per
    // hour from solar noon. The result is negative when the sun is below the horizon.
    const double declination = qDegreesToRadians(23.44) * std::sin(2 * pi * (284 + dayOfYear(ts)) / 365.0);
    const double hourAngle = qDegreesToRadians(15.0 * (solarHour(longitude, ts) - 12.0));
    const double phi = qDegreesToRadians(latitude);
    return std::sin(phi) * std::sin(declination) +
           std::cos(phi) * std::cos(declination) * std::cos(hourAngle);
}

double SiteModel::clearSkyIrradiance(double elevationSine)
{
    if (elevationSine <= 0)
        return 0;
    // Tilted panels catch more of a low sun; the air mass takes it back near the horizon.
    return 1040.0 * std::pow(elevationSine, 0.6) * (1 - std::exp(-12.0 * elevationSine));
}

double SiteModel::loadShape(double hour)
{
    // A base of 0.55 plus morning, midday and evening peaks. At hour 19.5 it is 0.55 + 0.6 + about
    // 0.014 from the midday tail ≈ 1.16.
    return 0.55 + 0.35 * gauss(hour, 8, 1.5) + 0.15 * gauss(hour, 13, 3) + 0.6 * gauss(hour, 19.5, 2);
}

std::optional<Store::Reading> SiteModel::step(double ts, double dt)
{
    // dt is floored at 1 s so the smoothing and event chances never see a zero or negative gap.
    dt = qMax(dt, 1.0);
    const SiteProfile &p = m_profile;
    const double hour = solarHour(p.longitude, ts);
    const double doy = dayOfYear(ts);

    // Sky: passing clouds on top of the day's overall cover.
    if (ts >= m_cloudUntil) {
        // Once the last cloud has passed, the depth resets to clear and a new cloud may start at
        // cloudiness × 120 per day. It lasts −240·ln(u) seconds with u in [0.05, 1), so at most
        // about 719 s, and keeps 25–65 % of the light.
        m_cloudDepth = 1;
        if (happens(p.cloudiness * 120, dt)) {
            m_cloudUntil = ts + -240.0 * std::log(uniform(0.05, 1));
            m_cloudDepth = uniform(0.25, 0.65);
        }
    }
    // m_cloud moves toward its target with a 90 s time constant instead of jumping. After a 300 s
    // step it covers 1 − e^(−300/90) ≈ 96 % of the gap.
    m_cloud += ((ts < m_cloudUntil ? m_cloudDepth : 1.0) - m_cloud) * (1 - std::exp(-dt / 90.0));
    const double poa = round(
        clearSkyIrradiance(sunElevationSine(p.latitude, p.longitude, ts)) * m_cloud * dayOvercast(ts), 1);

    // Generation, with the usual losses growing as the cells warm up.
    const double summerSign = p.latitude >= 0 ? 1 : -1; // seasons run the other way south
    // Ambient falls 0.45 °C per degree of latitude away from 30, swings ±8 °C over the season,
    // flipped south of the equator, and ±6 °C over the day.
    const double ambient = 24 - 0.45 * (std::abs(p.latitude) - 30) +
                           8 * summerSign * std::sin(2 * pi * (doy - 110) / 365.0) +
                           6 * std::sin(2 * pi * (hour - 9) / 24.0);
    const double cellTemp = ambient + 0.03 * poa;
    const double efficiency = 0.86 * (1 - 0.004 * (cellTemp - 25));
    // Output is derated 0.4 % per °C of cell temperature above 25, then clipped at dcKw / 1.25: a
    // 12000 kW site caps at 9600 kW.
    double acKw = qMin(p.dcKw * poa / 1000.0 * efficiency, p.dcKw / 1.25);
    acKw = qMax(0.0, acKw * (1 + uniform(-0.005, 0.005)));

    const double loadKw = p.loadShare * p.dcKw * loadShape(hour) * (1 + uniform(-0.03, 0.03));

    Store::Reading reading;
    reading.ts = ts;
    reading.acKw = round(acKw, 2);
    reading.loadKw = round(loadKw, 2);
    reading.poaWm2 = poa;

    if (p.bessKwh > 0) {
        const double maxKw = 0.5 * p.bessKwh;
        double chargeKw = 0;
        double dischargeKw = 0;
        const bool evening = hour >= 17 && hour < 23;
        // From 17:00 to 23:00 solar time the battery covers 90 % of load while charge is above the
        // profile's floor. Outside that window only solar surplus charges it, up to 95 %. Both are
        // capped at half the battery's kWh.
        if (evening && m_soc > p.minSoc)
            dischargeKw = qMin(0.9 * loadKw, maxKw);
        else if (!evening && acKw > loadKw && m_soc < 95)
            chargeKw = qMin(acKw - loadKw, maxKw);
        // Charging stores 95 % of the energy flowing in, and discharging draws 1/0.95 of what it
        // delivers. Example: 1000 kW of charging for 300 s stores 0.95 × 1000 × 300 / 3600 ≈ 79.2
        // kWh.
        const double storedKwh = (0.95 * chargeKw - dischargeKw / 0.95) * dt / 3600.0;
        m_soc = qBound(0.0, m_soc + storedKwh / p.bessKwh * 100.0, 100.0);

        // A cooling fault lasts 45–120 minutes and adds 22–38 °C to the temperature target while
        // it lasts.
        if (ts >= m_heatUntil) {
            m_heatExtra = 0;
            if (happens(p.coolingFaultsPerDay, dt)) {
                m_heatUntil = ts + uniform(45, 120) * 60;
                m_heatExtra = uniform(22, 38);
            }
        }
        // load is the battery's power as a share of its maximum, 0 to 1, since only one of charge
        // and discharge is ever nonzero. The temperature approaches its target with a 2400 s time
        // constant.
        const double load = (chargeKw + dischargeKw) / maxKw;
        const double target = ambient + 6 + (10 + p.weakCoolingC) * load + m_heatExtra;
        m_battTemp += (target - m_battTemp) * (1 - std::exp(-dt / 2400.0));
        // A battery that is already worn fades faster, so the fleet's health trends differ.
        const double wear = 1 + 0.6 * qMax(0.0, 97 - p.initialSoh);
        m_soh = qMax(0.0, m_soh - dt / 86400.0 * (0.004 + 0.012 * load) * wear);

        reading.soc = round(m_soc, 1);
        reading.battTemp = round(m_battTemp + uniform(-0.1, 0.1), 1);
        reading.soh = round(m_soh, 3);
    }

    // Battery and cloud state advance even while the link is down, so the first reading after a
    // drop-out continues from the site's true state. A new outage also withholds the reading of
    // the step that starts it.
    if (ts < m_outageUntil)
        return std::nullopt;
    if (happens(p.outagesPerDay, dt)) {
        m_outageUntil = ts + uniform(20, 40) * 60;
        return std::nullopt;
    }
    return reading;
}

const QVector<SiteProfile> &demoProfiles()
{
    // Positional builder; weakCooling defaults to 0, and only the Atacama entry passes a value for
    // it.
    auto profile = [](const char *name, const char *location, double lat, double lon, double dc, double bess,
                      double loadShare, double cloudiness, double faults, double minSoc, double soh,
                      double outages, double weakCooling = 0) {
        SiteProfile p;
        p.name = QString::fromUtf8(name);
        p.location = QString::fromUtf8(location);
        p.latitude = lat;
        p.longitude = lon;
        p.dcKw = dc;
        p.bessKwh = bess;
        p.loadShare = loadShare;
        p.cloudiness = cloudiness;
        p.coolingFaultsPerDay = faults;
        p.minSoc = minSoc;
        p.initialSoh = soh;
        p.outagesPerDay = outages;
        p.weakCoolingC = weakCooling;
        return p;
    };
    // India's and Europe's day is followed by the Americas' and then Australia's, so the sun is up
    // over some of them at any hour and some battery is always charging or covering an evening.
    // Gotland, Broken Hill and the Mojave site run their batteries down to 8 % in the evening, each
    // in its own night; the Atacama battery's cooling is undersized.
    static const QVector<SiteProfile> profiles{
        profile("Almería Sun Park", "Almería, ES", 36.84, -2.46, 12000, 24000, 0.25, 0.1, 0.6, 15, 96.8, 0),
        profile("Atacama Mesa", "Calama, CL", -22.46, -68.93, 15000, 30000, 0.2, 0.03, 0.1, 15, 97.9, 0, 24),
        profile("Rheinhessen Solar + Storage", "Alzey, DE", 49.75, 8.11, 6500, 10000, 0.3, 0.5, 0.15, 15,
                98.9, 0),
        profile("Alentejo Ridge", "Évora, PT", 38.57, -7.91, 9000, 0, 0.15, 0.15, 0, 15, 0, 0),
        profile("Broken Hill Outback", "Broken Hill, AU", -31.95, 141.45, 5600, 12000, 0.5, 0.1, 0.2, 8, 95.4,
                0),
        profile("Puglia Agrivoltaic", "Foggia, IT", 41.46, 15.54, 4200, 6000, 0.3, 0.2, 0.3, 15, 94.2, 0.6),
        profile("Thar Desert Solar + Storage", "Jodhpur, IN", 26.24, 73.02, 8400, 20000, 0.35, 0.1, 0.4, 15,
                96.1, 0),
        profile("Mojave Flats", "Lancaster, US", 34.69, -118.15, 10500, 8000, 0.35, 0.1, 0.3, 8, 93.1, 0),
        profile("Fenland Storage Hub", "Ely, GB", 52.40, 0.26, 3000, 8000, 0.4, 0.6, 0.1, 15, 99.3, 0),
        profile("Provence Colline", "Manosque, FR", 43.83, 5.79, 7800, 12000, 0.25, 0.2, 0.25, 15, 97.5, 0),
        profile("Gotland Hamn", "Visby, SE", 57.63, 18.29, 2200, 2000, 0.35, 0.45, 0.1, 8, 91.6, 0),
    };
    // The vector is built on the first call and shared by reference afterwards.
    return profiles;
}
