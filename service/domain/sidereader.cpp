#include "domain/sidereader.h"

SideReader::~SideReader()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

SideReader::Read SideReader::start(std::function<void()> read)
{
    std::packaged_task<void()> task(std::move(read));
    std::future<void> done = task.get_future();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_reads.push_back(std::move(task));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { serve(); });
    }
    m_wake.notify_one();
    return Read(std::move(done));
}

// The thread's database connection is its own, opened at its first statement and closed when
// the thread ends.
void SideReader::serve()
{
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_reads.empty(); });
            if (m_reads.empty())
                return;
            task = std::move(m_reads.front());
            m_reads.pop_front();
        }
        task(); // a failure goes to the reader's future
    }
}

SideReader::Read::~Read()
{
    if (m_done.valid())
        m_done.wait();
}

void SideReader::Read::wait()
{
    m_done.get();
}
