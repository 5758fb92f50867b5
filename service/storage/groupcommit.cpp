#include "storage/database.h"
#include "storage/query.h"

#include <condition_variable>
#include <exception>
#include <vector>

// Group commit on SQLite: a batch's time there is its commit's flush, and the one writer
// flushes one transaction at a time, so the writes that queue up meanwhile share the next one.
namespace Database {

namespace {

struct QueuedWrite
{
    const std::function<void()> *write = nullptr;
    std::exception_ptr failure;
    bool done = false;
};

std::mutex queueLock;
std::condition_variable groupDone;
std::vector<QueuedWrite *> queuedWrites;
bool groupRunning = false;

const Sql::Text savepoint("SAVEPOINT queued_write");
const Sql::Text releaseSavepoint("RELEASE queued_write");
const Sql::Text rollBackToSavepoint("ROLLBACK TO queued_write");

// One write of a group of several: what it changed is undone alone when it throws.
void runUnderSavepoint(QueuedWrite *queued)
{
    Sql::run(savepoint);
    try {
        (*queued->write)();
    } catch (...) {
        queued->failure = std::current_exception();
        Sql::run(rollBackToSavepoint);
    }
    Sql::run(releaseSavepoint);
}

// Runs and commits, on this thread's connection, the writes queued when it starts.
void commitQueued(std::unique_lock<std::mutex> &queue)
{
    std::vector<QueuedWrite *> group;
    queue.unlock();
    try {
        WriteTransaction transaction;
        queue.lock();
        group.swap(queuedWrites);
        queue.unlock();
        if (group.size() == 1) {
            (*group.front()->write)();
        } else {
            for (QueuedWrite *queued : group)
                runUnderSavepoint(queued);
        }
        transaction.commit();
    } catch (...) {
        // The transaction is gone (rolled back): none of the group was stored.
        if (!queue.owns_lock())
            queue.lock();
        if (group.empty())
            group.swap(queuedWrites);
        queue.unlock();
        for (QueuedWrite *queued : group)
            queued->failure = queued->failure ? queued->failure : std::current_exception();
    }
    if (!queue.owns_lock())
        queue.lock();
    for (QueuedWrite *queued : group)
        queued->done = true;
}

} // namespace

int writesQueued()
{
    const std::lock_guard<std::mutex> queue(queueLock);
    return int(queuedWrites.size());
}

void writeTogether(WriteScope scope, const std::function<void()> &write)
{
    if (!writesOneAtATime()) {
        WriteTransaction transaction(scope);
        write();
        transaction.commit();
        return;
    }
    QueuedWrite mine;
    mine.write = &write;
    std::unique_lock<std::mutex> queue(queueLock);
    queuedWrites.push_back(&mine);
    while (!mine.done) {
        if (groupRunning) {
            groupDone.wait(queue);
            continue;
        }
        groupRunning = true;
        commitQueued(queue);
        groupRunning = false;
        groupDone.notify_all();
    }
    if (mine.failure)
        std::rethrow_exception(mine.failure);
}

} // namespace Database
