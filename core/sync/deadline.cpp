/*
 * Runs a function once when a movable time limit passes. Deadline writes the due time, and State
 * compares it with the time its timer is armed for; a timer that fires too early arms itself
 * again. Each pending wait shares ownership of State, which may so outlive its Deadline.
 */
#include "core/sync/deadline.h"

namespace tavelin::sync {

using Clock = std::chrono::steady_clock;

struct Deadline::State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor strand, std::function<void()> expire)
        : timer(std::move(strand)), expire(std::move(expire))
    {
    }

    void arm(Clock::time_point at)
    {
        armed = at;
        ++generation;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this(), generation = generation](boost::system::error_code error) {
            // A wait that had already completed when arm() ran again carries no error; its old
            // generation shows it is stale.
            if (!error && generation == self->generation)
                self->fired();
        });
    }

    void fired()
    {
        armed = Clock::time_point::max();
        if (ended || due == Clock::time_point::max())
            return;
        // Armed for second 10 and then moved to 25, the timer fires at 10, finds 25 and arms
        // again.
        if (Clock::now() < due) {
            arm(due);
            return;
        }
        ended = true;
        expire();
    }

    boost::asio::steady_timer timer;
    std::function<void()> expire;
    Clock::time_point due = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();
    unsigned generation = 0;
    bool ended = false;
};

Deadline::Deadline(boost::asio::any_io_executor strand, std::function<void()> expire)
    : state_(std::make_shared<State>(std::move(strand), std::move(expire)))
{
}

Deadline::~Deadline()
{
    // A handler already queued still runs after this; ended makes it return without calling
    // expire.
    state_->ended = true;
    state_->expire = nullptr;
    state_->timer.cancel();
}

void Deadline::after(std::chrono::milliseconds limit)
{
    state_->due = Clock::now() + limit;
    if (state_->due < state_->armed)
        state_->arm(state_->due);
}

void Deadline::never()
{
    state_->due = Clock::time_point::max();
}

}  // namespace tavelin::sync
