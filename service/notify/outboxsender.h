#pragma once

#include "notify/transport.h"
#include "storage/store.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

struct ServiceContext;

// Delivers the notification outbox on a thread of its own, so that a slow relay or a receiver
// that never answers holds no HTTP worker. Each pass takes, for every channel whose storm
// window has passed, the deliveries that are due as one message; a failed message is tried
// again, with the same events and id, after a back-off that doubles (with jitter) until the
// give-up age. On PostgreSQL only the instance that leads sends.
class OutboxSender
{
  public:
    explicit OutboxSender(const ServiceContext &context);
    ~OutboxSender();
    OutboxSender(const OutboxSender &) = delete;
    OutboxSender &operator=(const OutboxSender &) = delete;

    void start();
    void stop();
    // Told by the timers whether this instance runs the fleet-wide work.
    void setLeading(bool leading) { m_leading = leading; }

  private:
    void run();
    void deliverDue(double now);
    Transport::Outcome deliver(const Store::NotificationChannel &channel, const Store::Batch &batch, double now);
    void recordOutcome(const Store::NotificationChannel &channel, const Store::Batch &batch,
                       const Transport::Outcome &outcome, double now);
    double retryDelay(int attempts);

    const ServiceContext &m_context;
    Transport::MailRelay m_relay;
    std::mt19937 m_random;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<bool> m_leading{false};
};
