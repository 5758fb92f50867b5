// The analysis's side thread on its own: reads run there one after another, a read's failure
// reaches the caller, and a read the caller stops waiting for still finishes first.
#include "domain/sidereader.h"

#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <thread>

class SideReaderTest : public QObject
{
    Q_OBJECT

  private Q_SLOTS:
    void readsRunInTurnOnAnotherThread()
    {
        SideReader side;
        std::vector<int> order;
        std::thread::id first;
        std::thread::id second;
        {
            SideReader::Read a = side.start([&] {
                first = std::this_thread::get_id();
                order.push_back(1);
            });
            SideReader::Read b = side.start([&] {
                second = std::this_thread::get_id();
                order.push_back(2);
            });
            a.wait();
            b.wait();
        }
        QCOMPARE(order, (std::vector<int>{1, 2}));
        QCOMPARE(first, second);
        QVERIFY(first != std::this_thread::get_id());
    }

    void aFailureReachesTheCaller()
    {
        SideReader side;
        SideReader::Read failing = side.start([] { throw std::runtime_error("the database went away"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, failing.wait());
        // The thread goes on serving after a failed read.
        bool ran = false;
        side.start([&] { ran = true; }).wait();
        QVERIFY(ran);
    }

    void anUnwaitedReadFinishesBeforeItsCallerLeaves()
    {
        SideReader side;
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        // Lets the read end only once it runs, while its caller is already leaving.
        std::thread releaser([&] {
            while (!started)
                std::this_thread::yield();
            release = true;
        });
        const auto leaveEarly = [&] {
            SideReader::Read slow = side.start([&] {
                started = true;
                while (!release)
                    std::this_thread::yield();
                finished = true;
            });
            throw std::runtime_error("the caller's own part failed");
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, leaveEarly());
        const bool finishedWhenLeft = finished;
        releaser.join();
        QVERIFY(finishedWhenLeft);
    }
};

QTEST_GUILESS_MAIN(SideReaderTest)
#include "tst_side_reader.moc"
