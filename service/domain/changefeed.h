#pragma once

#include <QHash>
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <optional>

struct ServiceContext;

// What this process keeps between requests hears of its own writes right after they commit
// (FiguresCache::readingsChanged, invalidate). On a database that several instances share it
// must also hear of the writes of the others: before a request answers from kept data, it asks
// the database which sites changed since this process last looked and passes each one on
// exactly as a write of its own would be.
//
// The database records on each site's state row the transaction that last wrote it
// (Store::siteChangesSince). Transaction ids are handed out in one order and committed in
// another, so the feed never remembers "the highest seen": it remembers the oldest transaction
// still running at its last look (the horizon) and reads again every site written at or above
// it. Every change it has not seen yet is among those: its transaction was running then or began
// later. A site read again with the same transaction as last time is not passed on twice.
class ChangeFeed
{
  public:
    using Tell = std::function<void(qint64 orgId, qint64 siteId)>;

    // Calls `tell` (under the feed's lock) for every site whose stored state changed since the
    // last look and was not told of yet; returns when each one was told, so a request that
    // called it answers from kept data that knows of every change committed before it began.
    // Throws Database::StorageError.
    void catchUp(const Tell &tell);

  private:
    std::mutex m_mutex; // held while telling, so no caller returns before a change it skips is told
    std::optional<qint64> m_horizon; // none before the first look
    QHash<qint64, qint64> m_told;    // site → the transaction last told of, at or above the horizon
};

// Brings what this process keeps up to the changes that any instance stored; called at the
// start of every request that answers from kept data (analytics, insights, answers, summary,
// sites). A database with one instance (SQLite) has nothing to ask: its own notices say it all.
void catchUpWithStoredChanges(const ServiceContext &context);
