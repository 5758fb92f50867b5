#pragma once

#include <QTimer>

#include <functional>

struct ServiceContext;

// The fleet-wide work that runs on timers while the service serves: the offline alert rule,
// session clean-up and reading retention on the rule timer, and the demo fleet's ticks on the
// demo timer. With several instances on one database only the one that leads does this work;
// every timer pass asks again, so another instance takes over when the leader dies.
class Housekeeping
{
  public:
    explicit Housekeeping(const ServiceContext &context);
    Housekeeping(const Housekeeping &) = delete;
    Housekeeping &operator=(const Housekeeping &) = delete;

    // Told after each leadership check whether this instance leads (the outbox sender follows).
    std::function<void(bool leading)> onLeadership;
    // The demo fleet's part, run by the leader on the demo timer: picking the fleet up again
    // when this instance has just taken over, and one tick.
    std::function<void()> takeOverDemo;
    std::function<void()> tickDemo;

    // Whether this instance leads now; logs when it has just become the leader.
    bool checkLeadership();
    // One pass of the rule timer: the offline rule, session clean-up and retention, each
    // logged and left behind when it fails.
    void runRules();
    // Runs the rules once and starts the timers; the demo timer only with the demo on.
    // `demoRunsHere`: whether this instance started the demo fleet.
    void start(bool demoRunsHere);

  private:
    void runDemo();

    const ServiceContext &m_context;
    bool m_wasLeading = false;
    bool m_demoRunsHere = false;
    QTimer m_ruleTimer;
    QTimer m_demoTimer;
};
