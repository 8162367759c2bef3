#pragma once
// SerialQueue: jobs run one at a time, in the order posted, on a thread pool
// shared with other queues, so many queues cost no thread of their own.
//
// Threads: post() from any thread. Jobs run on the pool's threads; a job
// still queued when the queue goes runs all the same (the runner holds the
// queue's state), so a job must hold what it uses.

#include <functional>
#include <memory>

class QThreadPool;

namespace tavelin::common {

class SerialQueue {
public:
    // `pool` must outlive every job posted.
    explicit SerialQueue(QThreadPool& pool);

    void post(std::function<void()> job);

private:
    struct Jobs;
    QThreadPool& pool_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace tavelin::common
