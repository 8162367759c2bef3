#include "ui/app/common/serial_queue.h"

#include <deque>
#include <mutex>

#include <QThreadPool>

namespace tavelin::common {

struct SerialQueue::Jobs {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;  // guarded by mutex
    bool draining = false;                      // guarded by mutex: a runner is on the pool

    // Runs jobs until none is left; one runner at a time keeps the order.
    void drain()
    {
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex);
                if (waiting.empty()) {
                    draining = false;
                    return;
                }
                job = std::move(waiting.front());
                waiting.pop_front();
            }
            job();
        }
    }
};

SerialQueue::SerialQueue(QThreadPool& pool) : pool_(pool), jobs_(std::make_shared<Jobs>()) {}

void SerialQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->waiting.push_back(std::move(job));
        if (std::exchange(jobs_->draining, true))
            return;
    }
    pool_.start([jobs = jobs_] { jobs->drain(); });
}

}  // namespace tavelin::common
