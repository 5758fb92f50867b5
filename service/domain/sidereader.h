#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// A thread with a database connection of its own, on which one part of a fleet-wide read runs
// while the caller reads another. An analysis made from nothing reads four fleet statements;
// two at a time use both cores (on PostgreSQL, two server processes) instead of one.
class SideReader
{
  public:
    SideReader() = default;
    ~SideReader(); // lets the reads already started finish, then ends the thread
    SideReader(const SideReader &) = delete;
    SideReader &operator=(const SideReader &) = delete;

    // A read started on the side thread. What it writes belongs to it until wait() returns;
    // the destructor waits too, so a read may write to the caller's locals even when the caller
    // leaves by an exception.
    class Read
    {
      public:
        explicit Read(std::future<void> done)
            : m_done(std::move(done))
        {}
        Read(Read &&) = default;
        Read &operator=(Read &&) = delete;
        ~Read();
        // Waits for the read; throws what it threw.
        void wait();

      private:
        std::future<void> m_done;
    };

    // Runs `read` on the side thread, after the reads started before it.
    [[nodiscard]] Read start(std::function<void()> read);

  private:
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void()>> m_reads;
    bool m_stopping = false;
    std::thread m_thread; // started with the first read
};
