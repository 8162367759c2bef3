#pragma once
// Internal to the serving loop: the time a connection's current step may
// take. When it passes, `expire` runs once on the connection's strand. The
// timer is armed lazily, so moving the deadline later, which every request
// does several times, costs no timer operation. Threads: the strand only.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavelin::sync {

class Deadline {
public:
    Deadline(boost::asio::any_io_executor strand, std::function<void()> expire);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The step now under way must end within `limit` from now.
    void after(std::chrono::milliseconds limit);
    // The step now under way has no limit.
    void never();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavelin::sync
