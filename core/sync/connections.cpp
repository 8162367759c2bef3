/*
 * Keeps the open connections in one mutex-guarded list and picks which to close when room is
 * needed or the server stops. Each Slot holds an iterator into that list, reports through it when
 * its connection turns busy or waiting, and erases the entry when destroyed. make_room, close_one
 * and drained check their condition under the lock, arm watch() and sleep on one timer; changes
 * that can help them call wake(), which cancels it so they check again.
 */
#include "core/sync/connections.h"

#include <boost/asio/post.hpp>

namespace tavelin::sync {

namespace asio = boost::asio;
using asio::ip::tcp;

Connections::Connections(asio::any_io_executor strand) : strand_(std::move(strand)), changed_(strand_) {}

std::unique_ptr<Connections::Slot> Connections::add(asio::any_io_executor strand, std::shared_ptr<tcp::socket> socket)
{
    std::lock_guard lock(mutex_);
    if (stopping_)
        return nullptr;
    // A new connection holds nothing yet.
    entries_.push_back(Entry{std::move(strand), std::move(socket)});
    entries_.back().since = std::chrono::steady_clock::now();
    wake();
    // The iterator stays valid while other entries come and go, as std::list moves no nodes.
    return std::unique_ptr<Slot>(new Slot(shared_from_this(), std::prev(entries_.end())));
}

void Connections::wake()
{
    if (!watched_)
        return;
    watched_ = false;
    // The timer is not thread-safe, so the cancel runs on the serving strand. A waiter on that
    // strand has reached its wait by then, so a change between watch() and async_wait is not lost.
    asio::post(strand_, [self = shared_from_this()] { self->changed_.cancel(); });
}

void Connections::watch()
{
    watched_ = true;
    changed_.expires_after(std::chrono::hours(24));
}

void Connections::close(Entry& entry)
{
    // The connection may end first: the socket is shared. Shut, it fails
    // whatever the connection does next: a request whose head was read
    // meanwhile is still answered when it began (begin() tells an evicted
    // one to leave).
    asio::post(entry.strand, [socket = entry.socket] {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->cancel(ignored);
    });
}

void Connections::remove(std::list<Entry>::iterator entry)
{
    std::lock_guard lock(mutex_);
    if (entry->evicted) {
        --evicted_;
        ++evicted_left_;
    }
    entries_.erase(entry);
    wake();
}

bool Connections::set_waiting(std::list<Entry>::iterator entry, bool answered)
{
    std::lock_guard lock(mutex_);
    entry->answered = entry->answered || answered;
    // The wait is timed from the turn from busy to waiting, so repeated calls do not make it look
    // shorter.
    if (entry->busy) {
        entry->busy = false;
        entry->since = std::chrono::steady_clock::now();
        wake();
    }
    return !entry->evicted;
}

bool Connections::begin(std::list<Entry>::iterator entry)
{
    // evict_one() reads busy under the same lock: either it sees the request and spares the entry,
    // or the eviction came first and this returns false.
    std::lock_guard lock(mutex_);
    entry->busy = true;
    return !entry->evicted;
}

bool Connections::idle(std::list<Entry>::iterator entry)
{
    std::lock_guard lock(mutex_);
    entry->answered = true;
    if (entry->busy) {
        entry->busy = false;
        entry->since = std::chrono::steady_clock::now();
        wake();
    }
    return !stopping_ && !entry->evicted;
}

bool Connections::stopping()
{
    std::lock_guard lock(mutex_);
    return stopping_;
}

void Connections::on_stop(std::list<Entry>::iterator entry, std::function<void()> stop)
{
    std::lock_guard lock(mutex_);
    // Checked under the lock stop() takes, so a stop at the same moment either finds the function
    // stored or has it posted here.
    if (stopping_)
        asio::post(entry->strand, std::move(stop));
    else
        entry->stop = std::move(stop);
}

bool Connections::evict_one()
{
    // Never answered before kept alive; within each, the longest wait.
    Entry* chosen = nullptr;
    for (auto& entry : entries_) {
        if (entry.busy || entry.evicted)
            continue;
        if (!chosen || std::pair(entry.answered, entry.since) < std::pair(chosen->answered, chosen->since))
            chosen = &entry;
    }
    if (!chosen)
        return false;
    chosen->evicted = true;
    ++evicted_;
    close(*chosen);
    return true;
}

base::Task<void> Connections::make_room(std::size_t limit)
{
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // With limit 3, three entries and none evicted, 3 - 0 is not below 3, so evict_one()
            // runs; its entry stops counting at once, before it has left the list.
            if (stopping_ || entries_.size() - evicted_ < limit || evict_one())
                co_return;
            watch();
        }
        co_await changed_.async_wait(base::use_tuple);
    }
}

base::Task<bool> Connections::close_one()
{
    std::size_t left = 0;
    {
        std::lock_guard lock(mutex_);
        if (!evict_one())
            co_return false;
        left = evicted_left_;
    }
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (evicted_left_ > left)
                co_return true;
            watch();
        }
        co_await changed_.async_wait(base::use_tuple);
    }
}

void Connections::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A busy entry without a stop function is left alone: idle() returns false to it once its
    // answer is out.
    for (auto& entry : entries_)
        if (entry.stop)
            asio::post(entry.strand, entry.stop);
        else if (!entry.busy)
            close(entry);
    watched_ = true;
    wake();
}

base::Task<void> Connections::drained()
{
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty())
                co_return;
            watch();
        }
        co_await changed_.async_wait(base::use_tuple);
    }
}

}  // namespace tavelin::sync
