// The service's clock in a program that also links the test-support library: the service code
// must get core/clock.h's nowSeconds(), with its offset, and never a same-named test helper that
// the linker would prefer to the inline definition.
#include "serviceprocess.h"

#include "core/clock.h"

#include <QtTest>

#include <algorithm>

namespace {

const double tenYears = 10 * 365 * 86400.0;

// Reaches nowSeconds() through its address, as every call that the compiler does not inline does:
// the definition the linker kept for the program.
double linkedNowSeconds()
{
    double (*volatile clock)() = &nowSeconds;
    return clock();
}

} // namespace

class ServiceClockTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void cleanup() { Clock::offsetSeconds = 0; }

    void serviceClockFollowsItsOffset_data()
    {
        QTest::addColumn<double>("offset");
        QTest::newRow("none") << 0.0;
        QTest::newRow("ten years ahead") << tenYears;
        QTest::newRow("ten years back") << -tenYears;
    }

    void serviceClockFollowsItsOffset()
    {
        QFETCH(double, offset);
        Clock::offsetSeconds = offset;
        const double wall = wallClockSeconds();
        QVERIFY2(qAbs(linkedNowSeconds() - offset - wall) < 60,
                 qPrintable(QStringLiteral("nowSeconds() %1, wall clock %2, offset %3")
                                .arg(linkedNowSeconds(), 0, 'f', 0)
                                .arg(wall, 0, 'f', 0)
                                .arg(offset, 0, 'f', 0)));
    }

    void testWallClockIgnoresTheServiceOffset()
    {
        const double before = wallClockSeconds();
        Clock::offsetSeconds = tenYears;
        QVERIFY(qAbs(wallClockSeconds() - before) < 60);
    }

    // Readings sent without a time take the service clock, and a repeated stamp is dropped as a
    // repeat: two readings sent within one millisecond must get different stamps.
    void serviceClockTicksFinerThanMilliseconds()
    {
        double smallestStep = 1;
        for (int sample = 0; sample < 20; ++sample) {
            const double before = nowSeconds();
            double after = nowSeconds();
            while (after == before)
                after = nowSeconds();
            smallestStep = std::min(smallestStep, after - before);
        }
        QVERIFY2(smallestStep < 0.0005, qPrintable(QString::number(smallestStep)));
    }
};

QTEST_GUILESS_MAIN(ServiceClockTest)
#include "tst_service_clock.moc"
