#pragma once

#include "storage/store.h"

#include <QString>
#include <QVector>

#include <optional>
#include <random>

// A plausible solar + battery site, stepped through time by its own local sun: a daylight curve
// with passing clouds, a load profile, a battery that charges from surplus and covers the
// evening, battery temperatures that now and then run hot (a failing cooling unit), and slowly
// falling health.
struct SiteProfile
{
    QString name;
    QString location;
    double latitude = 0;
    double longitude = 0;
    double dcKw = 0;
    double bessKwh = 0;      // 0: solar only
    double loadShare = 0.3;  // typical site load as a share of DC capacity
    double cloudiness = 0.2; // 0 clear skies … 1 clouds most of the time
    double coolingFaultsPerDay = 0.2;
    double weakCoolingC = 0; // an undersized cooling unit: this much warmer at full battery power
    double minSoc = 15;      // the controller's floor for evening discharge, percent
    double initialSoh = 98;
    double outagesPerDay = 0; // communication drop-outs of 20–40 minutes
};

class SiteModel
{
  public:
    SiteModel(const SiteProfile &profile, quint32 seed);

    const SiteProfile &profile() const { return m_profile; }

    // Carries on from a stored reading (after a restart).
    void resumeFrom(const Store::Reading &last);

    // The reading at `ts`, `dt` seconds after the previous step; none while the site's link is
    // down.
    std::optional<Store::Reading> step(double ts, double dt);

    // Sine of the sun's elevation at a place and moment (seconds since 1970, UTC).
    static double sunElevationSine(double latitude, double longitude, double ts);
    // Plane-of-array irradiance under a clear sky, W/m².
    static double clearSkyIrradiance(double elevationSine);
    // Site load relative to its typical level at a local solar hour (0–24).
    static double loadShape(double solarHour);

  private:
    double uniform(double low, double high);
    bool happens(double perDay, double dt);
    double dayOvercast(double ts) const;

    SiteProfile m_profile;
    std::mt19937 m_random;
    quint32 m_seed;
    double m_soc = 50;
    double m_soh;
    double m_battTemp = 20;
    double m_cloud = 1;
    double m_cloudUntil = 0;
    double m_cloudDepth = 1;
    double m_heatUntil = 0;
    double m_heatExtra = 0;
    double m_outageUntil = 0;
};

// The demo fleet: sites of different sizes and climates, one solar only, spread over enough time
// zones that some of them produce, some batteries charge or discharge, one runs hot and one
// sits nearly empty at any hour of the day.
const QVector<SiteProfile> &demoProfiles();
