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
    entries_.push_back(Entry{std::move(strand), std::move(socket)});
    return std::unique_ptr<Slot>(new Slot(shared_from_this(), std::prev(entries_.end())));
}

void Connections::wake()
{
    if (!watched_)
        return;
    watched_ = false;
    asio::post(strand_, [self = shared_from_this()] { self->changed_.cancel(); });
}

void Connections::close(Entry& entry)
{
    // The connection may end first: the socket is shared. Only its wait is
    // cancelled: a request whose read completed meanwhile is still answered
    // (begin() tells an evicted one to leave).
    asio::post(entry.strand, [socket = entry.socket] {
        boost::system::error_code ignored;
        socket->cancel(ignored);
    });
}

void Connections::remove(std::list<Entry>::iterator entry)
{
    std::lock_guard lock(mutex_);
    if (entry->evicted)
        --evicted_;
    entries_.erase(entry);
    wake();
}

bool Connections::set_waiting(std::list<Entry>::iterator entry)
{
    std::lock_guard lock(mutex_);
    if (!entry->waiting) {
        entry->waiting = true;
        entry->since = std::chrono::steady_clock::now();
        wake();
    }
    return !entry->evicted;
}

bool Connections::begin(std::list<Entry>::iterator entry)
{
    std::lock_guard lock(mutex_);
    entry->busy = true;
    entry->waiting = false;
    return !entry->evicted;
}

bool Connections::idle(std::list<Entry>::iterator entry)
{
    std::lock_guard lock(mutex_);
    entry->busy = false;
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
    if (stopping_)
        asio::post(entry->strand, std::move(stop));
    else
        entry->stop = std::move(stop);
}

base::Task<void> Connections::make_room(std::size_t limit)
{
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || entries_.size() - evicted_ < limit)
                co_return;
            Entry* oldest = nullptr;
            for (auto& entry : entries_)
                if (entry.waiting && !entry.evicted && (!oldest || entry.since < oldest->since))
                    oldest = &entry;
            if (oldest) {
                oldest->evicted = true;
                ++evicted_;
                close(*oldest);
                co_return;
            }
            watched_ = true;
            changed_.expires_after(std::chrono::hours(24));
        }
        co_await changed_.async_wait(base::use_tuple);
    }
}

void Connections::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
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
            watched_ = true;
            changed_.expires_after(std::chrono::hours(24));
        }
        co_await changed_.async_wait(base::use_tuple);
    }
}

}  // namespace tavelin::sync
