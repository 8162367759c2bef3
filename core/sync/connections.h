#pragma once
// Internal to the serving loop: the open connections of one server, for the
// connection limit, the lack of descriptors and the shut-down. A connection
// that holds no admitted request (it waits for its client: for a head, for
// a body the server will not act on, or for its window to open) can be
// closed to make room: first those never answered, then kept-alive ones,
// each the one waiting longest first. One that holds an admitted request
// never is. Threads: any; make_room, close_one and drained on the serving
// strand.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/runtime.h"

namespace tavelin::sync {

class Connections : public std::enable_shared_from_this<Connections> {
    struct Entry {
        boost::asio::any_io_executor strand;
        std::shared_ptr<boost::asio::ip::tcp::socket> socket;
        bool busy = false;                              // holds an admitted request
        bool answered = false;                          // has answered a request
        bool evicted = false;                           // closed for room, leaving
        std::chrono::steady_clock::time_point since{};  // of the wait
        // Set by an HTTP/2 connection: begins its graceful stop.
        std::function<void()> stop{};
    };

public:
    // One connection's place, removed when it is destroyed.
    class Slot {
    public:
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { owner_->remove(entry_); }

        // Holds no admitted request now (`answered`: it has answered one);
        // false when it was closed for room.
        bool waiting(bool answered = false) { return owner_->set_waiting(entry_, answered); }
        // Holds an admitted request now: false when it was closed for room.
        bool begin() { return owner_->begin(entry_); }
        // The answer is out and the connection waits for the next request:
        // false when it was closed for room or the server stops.
        bool idle() { return owner_->idle(entry_); }
        [[nodiscard]] bool stopping() { return owner_->stopping(); }
        // Runs `stop` on the connection's strand when the server stops (at
        // once if it has).
        void on_stop(std::function<void()> stop) { owner_->on_stop(entry_, std::move(stop)); }

    private:
        friend class Connections;
        Slot(std::shared_ptr<Connections> owner, std::list<Entry>::iterator entry)
            : owner_(std::move(owner)), entry_(entry)
        {
        }
        std::shared_ptr<Connections> owner_;
        std::list<Entry>::iterator entry_;
    };

    explicit Connections(boost::asio::any_io_executor strand);

    // A new connection's slot; none once stopping.
    std::unique_ptr<Slot> add(boost::asio::any_io_executor strand,
                              std::shared_ptr<boost::asio::ip::tcp::socket> socket);

    // Returns once fewer than `limit` connections are open, closing one that
    // holds no admitted request if need be, or waiting for one to leave or
    // to stop holding one.
    base::Task<void> make_room(std::size_t limit);
    // Closes one that holds no admitted request and returns once it has
    // left (its descriptor is free); false at once when there is none.
    base::Task<bool> close_one();

    [[nodiscard]] bool stopping();

    // Closes the idle connections; busy ones close after their answer.
    void stop();
    // On the serving strand, after stop(): once every connection left.
    base::Task<void> drained();

private:
    void remove(std::list<Entry>::iterator entry);
    bool set_waiting(std::list<Entry>::iterator entry, bool answered);
    bool begin(std::list<Entry>::iterator entry);
    bool idle(std::list<Entry>::iterator entry);
    void on_stop(std::list<Entry>::iterator entry, std::function<void()> stop);
    // Under the lock: wakes make_room or drained on the serving strand.
    void wake();
    void close(Entry& entry);
    // Under the lock: evicts the connection to close for room; false when
    // every one holds an admitted request.
    bool evict_one();
    // Under the lock: arms the wait for the next change.
    void watch();

    std::mutex mutex_;
    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer changed_;
    std::list<Entry> entries_;
    std::size_t evicted_ = 0;
    std::size_t evicted_left_ = 0;  // evicted connections gone so far
    bool stopping_ = false;
    bool watched_ = false;  // make_room or drained waits for a change
};

}  // namespace tavelin::sync
