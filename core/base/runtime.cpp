#include "core/base/runtime.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tavelin::base {
namespace asio = boost::asio;

namespace {

thread_local Runtime* t_current_runtime = nullptr;

void write_stderr(const std::string& text)
{
    // One write, so lines from several threads do not interleave.
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void fatal(const std::string& message)
{
    write_stderr("tavelin: " + message + "\n");
    std::abort();
}

void name_this_thread(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.c_str());
    // A write to a child that has gone then fails with EPIPE instead of
    // ending the process; the process's own signal handling stays as it is.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// Grows a thread whenever a job arrives and no thread is free; threads that
// stay idle past the time-out exit. Idle threads are counted as unclaimed
// (`idle_`) so that two jobs arriving together never wait for one waking
// thread. A thread that has done its job and is handing the outcome on
// (`returning_`) counts as free too: the caller it wakes often submits the
// next job before that thread is back waiting, and starting a thread for
// every such job would cost far more than the job. An idle thread first
// spins for a short while (`spinning_`), watching `signalled_`: a job handed
// to it then costs no wake-up, which takes longer than most driver calls.
class BlockingPool {
public:
    BlockingPool(Runtime* owner, const RuntimeOptions& options)
        : owner_(owner),
          name_(options.thread_name),
          idle_timeout_(options.blocking_idle_timeout),
          spin_(options.blocking_spin),
          max_threads_(std::max<std::size_t>(options.max_blocking_threads, 1))
    {
    }

    void submit(std::shared_ptr<detail::BlockingJob> job)
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            job->reject(Error{ErrorCode::cancelled, "the runtime is shutting down"});
            return;
        }
        join_exited(lock);
        queue_.push_back(std::move(job));
        if (idle_ > 0) {
            --idle_;
            ++wakeups_;
            signalled_.store(wakeups_, std::memory_order_release);
            // A spinning thread looks at `wakeups_` under the lock before it
            // sleeps, so only wake-ups beyond the spinners need a signal.
            if (wakeups_ > spinning_)
                wake_.notify_one();
            return;
        }
        if (returning_ > claimed_returning_) {
            ++claimed_returning_;  // That thread looks at the queue before it waits.
            return;
        }
        if (live_ >= max_threads_)
            return;  // A busy thread takes it when it is done.
        try {
            std::uint64_t id = next_id_++;
            threads_.emplace(id, std::thread([this, id] { thread_main(id); }));
            ++live_;
        } catch (const std::system_error& error) {
            if (live_ > 0)
                return;  // Someone will get to it.
            auto orphan = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            orphan->reject(
                Error{ErrorCode::internal, std::string("could not start a blocking thread: ") + error.what()});
        }
    }

    // Rejects queued jobs and tells idle threads to exit; running jobs go on.
    void stop()
    {
        std::deque<std::shared_ptr<detail::BlockingJob>> rejected;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            stopping_flag_.store(true, std::memory_order_relaxed);
            rejected.swap(queue_);
        }
        wake_.notify_all();
        for (auto& job : rejected)
            job->reject(Error{ErrorCode::cancelled, "the runtime is shutting down"});
    }

    // Waits for every thread to finish its job and exit. Only after stop().
    void join()
    {
        std::unique_lock lock(mutex_);
        all_exited_.wait(lock, [&] { return live_ == 0; });
        join_exited(lock);
    }

    std::size_t thread_count() const
    {
        std::lock_guard lock(mutex_);
        return live_;
    }

private:
    void thread_main(std::uint64_t id)
    {
        t_current_runtime = owner_;
        name_this_thread(name_);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                auto job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                job->run();
                lock.lock();
                ++returning_;
                lock.unlock();
                job->deliver();
                job.reset();
                lock.lock();
                --returning_;
                if (claimed_returning_ > 0)
                    --claimed_returning_;
                continue;
            }
            if (stopping_)
                break;
            ++idle_;
            if (spin_.count() > 0 && spin_for_wakeup(lock)) {
                take_wakeup();
                continue;
            }
            if (stopping_) {
                --idle_;
                break;
            }
            bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return wakeups_ > 0 || stopping_; });
            if (woken && wakeups_ > 0) {
                take_wakeup();
                continue;
            }
            --idle_;
            break;
        }
        --live_;
        auto self = threads_.find(id);
        exited_.push_back(std::move(self->second));
        threads_.erase(self);
        all_exited_.notify_all();
    }

    // Waits up to `spin_` without the lock for a wake-up; returns with the
    // lock held and whether one is there to take.
    bool spin_for_wakeup(std::unique_lock<std::mutex>& lock)
    {
        ++spinning_;
        lock.unlock();
        // Each turn yields: the thread that will hand over the next job is
        // often waiting for this very processor.
        const auto until = std::chrono::steady_clock::now() + spin_;
        while (signalled_.load(std::memory_order_acquire) == 0 && !stopping_flag_.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        lock.lock();
        --spinning_;
        return wakeups_ > 0;
    }

    // Takes one wake-up; the submitter already took this thread off `idle_`.
    // Called with the lock held.
    void take_wakeup()
    {
        --wakeups_;
        signalled_.store(wakeups_, std::memory_order_release);
    }

    // Joins threads that have left thread_main; called with the lock held.
    void join_exited(std::unique_lock<std::mutex>& lock)
    {
        if (exited_.empty())
            return;
        std::vector<std::thread> done;
        done.swap(exited_);
        lock.unlock();
        for (auto& thread : done)
            thread.join();
        lock.lock();
    }

    Runtime* const owner_;
    const std::string name_;
    const std::chrono::milliseconds idle_timeout_;
    const std::chrono::microseconds spin_;
    const std::size_t max_threads_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_exited_;
    std::deque<std::shared_ptr<detail::BlockingJob>> queue_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::thread> exited_;
    std::uint64_t next_id_ = 0;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    std::size_t wakeups_ = 0;
    std::size_t spinning_ = 0;                // idle threads spinning rather than asleep
    std::atomic<std::size_t> signalled_{0};   // `wakeups_`, for spinners to watch without the lock
    std::atomic<bool> stopping_flag_{false};  // `stopping_`, the same
    std::size_t returning_ = 0;               // threads between a job's run() and the queue
    std::size_t claimed_returning_ = 0;       // of those, how many a queued job counts on
    bool stopping_ = false;
};

// An io_context whose shutdown can be asked for before it is destroyed.
class ClosableLoop : public asio::io_context {
public:
    using asio::io_context::io_context;
    // Destroys the handlers still queued or waiting (suspended coroutines
    // among them). Idempotent; the destructor does it too.
    using asio::io_context::shutdown;
};

// The same, kept running until released.
class EventLoop : public ClosableLoop {
public:
    explicit EventLoop(int concurrency_hint) : ClosableLoop(concurrency_hint), work_(get_executor()) {}

    // Lets run() return once the queue is empty.
    void release() { work_.reset(); }

private:
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

thread_local class DedicatedLoop* t_leading = nullptr;

// Runs handlers, and reports an escaped exception instead of ending the thread.
template <class Run>
void keep_running(Run run)
{
    for (;;) {
        try {
            run();
            return;
        } catch (...) {
            // Handlers should never throw; keep the thread alive.
            detail::report_escaped_exception("a handler on the runtime threw", std::current_exception());
        }
    }
}

void run_worker(Runtime* owner, const std::string& name, EventLoop& loop)
{
    t_current_runtime = owner;
    name_this_thread(name);
    keep_running([&] { loop.run(); });
}

class DedicatedLoop;

// Watches the blocking calls that dedicated loops run on their own threads,
// for the whole runtime: one thread looks at every loop each half grace
// while calls run, and wakes a loop's standby once its call outlasted the
// grace. A call itself then costs no system call for its watch; a timer
// armed and disarmed per call cost more than most calls (two exits to the
// hypervisor on a virtual machine). With no call for `linger` the thread
// sleeps until the next call starts.
class Watchdog {
public:
    explicit Watchdog(std::chrono::microseconds grace) : grace_(grace), tick_(std::max(grace / 2, min_tick)) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Throws std::system_error when the thread cannot start.
    void start(const std::string& name)
    {
        thread_ = std::thread([this, name] { run(name); });
    }

    // Loops are watched from their making to their destruction.
    void watch(DedicatedLoop* loop)
    {
        std::lock_guard lock(mutex_);
        loops_.push_back(loop);
    }
    void forget(DedicatedLoop* loop)
    {
        std::lock_guard lock(mutex_);
        std::erase(loops_, loop);
    }

    // A loop's thread calls this after it marked a call as running.
    void call_started()
    {
        if (awake_.load())
            return;
        {
            std::lock_guard lock(mutex_);
            awake_.store(true);
        }
        changed_.notify_one();
    }

private:
    static constexpr std::chrono::microseconds min_tick{10};
    static constexpr std::chrono::milliseconds linger{20};

    void run(const std::string& name);
    // True when one of the loops runs a call; wakes the standby of each loop
    // whose call is overdue. Called with `mutex_` held.
    bool look(std::chrono::steady_clock::time_point now);

    const std::chrono::microseconds grace_;
    const std::chrono::microseconds tick_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DedicatedLoop*> loops_;
    bool stopping_ = false;
    std::atomic<bool> awake_{false};  // stored with `mutex_` held
};

// The event loop of one client's work, led by one of its threads at a time.
// The leader runs a blocking call awaited there itself, between two
// handlers, marking the call's start for the runtime's watchdog; when the
// call outlasts the grace, the watchdog wakes a standby thread, which takes
// the lead, and the former leader, once its call is done, stands by or
// ends. A call that returns in time costs no thread change and no system
// call.
//
// `lead_` is even between calls and odd during one, and every call moves it
// on to a value of its own: whoever moves it on from that odd value (the
// leader back, or a standby) wins the loop. The watchdog wakes the standbys
// once per value, so a value must never come back: a wake that a standby
// read just after the leader came back in time is gone, and a later call
// under the same value would hold the loop to its end.
class DedicatedLoop {
public:
    // `threads` counts the threads of all the runtime's loops; past `cap` a
    // loop that handed itself over starts no further standby.
    DedicatedLoop(Runtime* owner, std::string name, Watchdog& watchdog, std::atomic<std::size_t>& threads,
                  std::size_t cap)
        : owner_(owner), name_(std::move(name)), watchdog_(watchdog), threads_alive_(threads), cap_(cap)
    {
        // Opened here, so that a socket made on the loop later cannot fail
        // on the loop's own descriptors.
        asio::steady_timer opens_the_reactor(loop_);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0)
            throw std::system_error(errno, std::system_category(), "eventfd");
        watchdog_.watch(this);
    }
    DedicatedLoop(const DedicatedLoop&) = delete;
    DedicatedLoop& operator=(const DedicatedLoop&) = delete;
    ~DedicatedLoop()
    {
        watchdog_.forget(this);
        ::close(wake_fd_);
    }

    // Starts the leader and one standby. On failure, stops what started.
    void start()
    {
        std::lock_guard lock(mutex_);
        start_thread(true);
        ++standbys_;
        try {
            start_thread(false);
        } catch (...) {
            --standbys_;
            throw;
        }
    }

    ClosableLoop& loop() { return loop_; }
    Runtime* owner() const { return owner_; }

    // Stops the loop and its standbys; the leader ends after the handler or
    // blocking call it is in.
    void stop()
    {
        loop_.stop();
        end_standbys();
    }

    // True once every thread of the loop has ended.
    bool ended() const
    {
        std::lock_guard lock(mutex_);
        return live_ == 0;
    }

    // Joins the threads that ended. After stop(), waits for all of them.
    void join()
    {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty())
                return;
            for (auto& thread : threads)
                thread.join();
        }
    }

    // The leader's thread takes `job` to run after the current handler,
    // unless a call waits there already or no standby could go on with the
    // loop meanwhile. Only on the leader's thread, inside a handler.
    bool take(std::shared_ptr<detail::BlockingJob>& job)
    {
        if (pending_ || standbys_.load(std::memory_order_acquire) == 0)
            return false;
        pending_ = std::move(job);
        return true;
    }

    // On the watchdog's thread: true while the leader runs a call; wakes the
    // standbys once, when that call has run for `grace` by `now`.
    bool watch_call(std::chrono::steady_clock::time_point now, std::chrono::microseconds grace)
    {
        // Sequentially consistent: see Watchdog::run.
        const std::uint64_t generation = lead_.load();
        if (generation % 2 == 0)
            return false;
        const std::chrono::steady_clock::time_point since{
            std::chrono::steady_clock::duration(call_since_.load(std::memory_order_relaxed))};
        if (now - since >= grace && woken_for_ != generation) {
            woken_for_ = generation;
            overdue_.store(generation, std::memory_order_release);
            wake_standbys();
        }
        return true;
    }

private:
    // Called with `mutex_` held.
    bool start_thread(bool leading)
    {
        if (stopping_)
            return false;
        threads_.emplace_back([this, leading] { thread_main(leading); });
        ++live_;
        threads_alive_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void thread_main(bool leading)
    {
        t_current_runtime = owner_;
        name_this_thread(name_);
        for (;;) {
            if (leading) {
                if (!lead()) {
                    end_standbys();
                    break;
                }
                // Another thread leads now; stand by unless enough do.
                std::lock_guard lock(mutex_);
                if (stopping_ || standbys_.load(std::memory_order_relaxed) >= 2)
                    break;
                standbys_.fetch_add(1, std::memory_order_release);
            }
            if (!stand_by())
                break;
            leading = true;
        }
        threads_alive_.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        --live_;
    }

    // Runs the loop's handlers and the blocking calls they hand over, until
    // the loop ends (false) or the lead passed to a standby (true).
    bool lead()
    {
        bool lost = false;
        keep_running([&] {
            for (;;) {
                t_leading = this;
                std::size_t ran = loop_.run_one();
                t_leading = nullptr;
                if (pending_) {
                    if (!run_pending()) {
                        lost = true;
                        return;
                    }
                } else if (ran == 0) {
                    return;
                }
            }
        });
        t_leading = nullptr;
        return lost;
    }

    // Runs the handed-over call under the watchdog; true when this thread
    // still leads afterwards.
    bool run_pending()
    {
        std::shared_ptr<detail::BlockingJob> job = std::move(pending_);
        pending_.reset();
        std::uint64_t generation = lead_.load(std::memory_order_relaxed);
        call_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        // Sequentially consistent with the watchdog's check for running
        // calls before it sleeps: one of the two sees the other.
        lead_.store(generation + 1);
        watchdog_.call_started();
        job->run();
        std::uint64_t out = generation + 1;
        bool kept = lead_.compare_exchange_strong(out, generation + 2, std::memory_order_acq_rel);
        // The end goes to the loop's queue, for this thread or the new leader.
        job->deliver();
        return kept;
    }

    // Waits for the watchdog; true when this thread took the lead, false
    // when the loop ends.
    bool stand_by()
    {
        for (;;) {
            pollfd entry{.fd = wake_fd_, .events = POLLIN, .revents = 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
                break;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    break;  // The wake stays readable for the other standbys.
            }
            std::uint64_t wakes = 0;
            (void)!::read(wake_fd_, &wakes, sizeof wakes);
            std::uint64_t overdue = overdue_.load(std::memory_order_acquire);
            if (overdue % 2 == 0 || !lead_.compare_exchange_strong(overdue, overdue + 1, std::memory_order_acq_rel))
                continue;  // The leader came back in time.
            std::lock_guard lock(mutex_);
            // Without a standby, calls go to the pool until a thread stands
            // by again.
            if (standbys_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
                threads_alive_.load(std::memory_order_relaxed) < cap_) {
                try {
                    if (start_thread(false))
                        standbys_.fetch_add(1, std::memory_order_release);
                } catch (const std::system_error&) {
                }
            }
            return true;
        }
        std::lock_guard lock(mutex_);
        standbys_.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }

    // Wakes every standby for good: a wake that nobody reads stays readable.
    void end_standbys()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_standbys();
    }

    void wake_standbys()
    {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    Runtime* const owner_;
    const std::string name_;
    Watchdog& watchdog_;
    std::atomic<std::size_t>& threads_alive_;
    const std::size_t cap_;
    ClosableLoop loop_{1};
    int wake_fd_ = -1;
    std::atomic<std::uint64_t> lead_{0};
    std::atomic<std::chrono::steady_clock::rep> call_since_{0};  // the running call's start, by its leader
    std::atomic<std::uint64_t> overdue_{0};                      // the generation whose call the watchdog found overdue
    std::uint64_t woken_for_ = 0;                                // the watchdog's own
    std::shared_ptr<detail::BlockingJob> pending_;               // the leader's, between a handler and its call

    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;  // started and not joined yet
    std::size_t live_ = 0;
    std::atomic<std::size_t> standbys_{0};  // changed with `mutex_` held
    bool stopping_ = false;
};

void Watchdog::run(const std::string& name)
{
    name_this_thread(name);
    // Sleeps end on time rather than up to the default 50 us late.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const auto rounds_to_linger = std::max<long>(1, linger / tick_);
    long idle_rounds = 0;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!awake_.load()) {
            changed_.wait(lock, [&] { return stopping_ || awake_.load(); });
            idle_rounds = 0;
            continue;
        }
        if (changed_.wait_for(lock, tick_, [&] { return stopping_; }))
            break;
        if (look(std::chrono::steady_clock::now())) {
            idle_rounds = 0;
        } else if (++idle_rounds >= rounds_to_linger) {
            // Sequentially consistent with a loop marking its call: either
            // the look after this store sees the call, or the loop sees the
            // watchdog asleep and wakes it.
            awake_.store(false);
            if (look(std::chrono::steady_clock::now()))
                awake_.store(true);
        }
    }
}

bool Watchdog::look(std::chrono::steady_clock::time_point now)
{
    bool busy = false;
    for (DedicatedLoop* loop : loops_)
        busy = loop->watch_call(now, grace_) || busy;
    return busy;
}

}  // namespace

class Runtime::Impl {
public:
    Impl(Runtime* owner, const RuntimeOptions& options)
        : pool(owner, options),
          name(options.thread_name),
          max_dedicated_threads(std::max<std::size_t>(options.max_blocking_threads, 1)),
          watchdog(options.inline_grace)
    {
    }

    // Suspended coroutines of one loop may own I/O objects of another, so
    // every loop destroys its handlers before any loop is freed. Destroying a
    // waiting handler queues the coroutine's unwinding on the coroutine's own
    // loop, which may have shut down already; each further pass destroys what
    // the last one queued. Three passes end chains of three loops.
    ~Impl()
    {
        for (int pass = 0; pass < 3; ++pass) {
            io.shutdown();
            for (auto& each : dedicated)
                each->loop().shutdown();
        }
    }

    // Joins and frees the loops whose threads all ended; with
    // `dedicated_mutex` held.
    void free_ended_loops()
    {
        std::erase_if(dedicated, [](const std::unique_ptr<DedicatedLoop>& each) {
            if (!each->ended())
                return false;
            each->join();
            return true;
        });
    }

    // Declared first so that it outlives the loops: destroying suspended
    // coroutines may still hand clean-up to the pool, which then drops it.
    BlockingPool pool;
    EventLoop io{BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
    const std::string name;
    const std::size_t max_dedicated_threads;
    // Declared before the loops, which it watches until they are destroyed.
    Watchdog watchdog;
    std::atomic<std::size_t> dedicated_threads{0};  // of every dedicated loop
    mutable std::mutex dedicated_mutex;
    std::vector<std::unique_ptr<DedicatedLoop>> dedicated;  // until their threads ended and were joined
    std::mutex threads_mutex;
    std::vector<std::thread> threads;  // workers
    std::atomic<bool> stopping{false};
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(this, options)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options)
{
    if (options.thread_name.empty() || options.thread_name.size() > 15)
        return make_error(ErrorCode::invalid_input, "a runtime thread name must have 1 to 15 bytes, not " +
                                                        std::to_string(options.thread_name.size()));
    if (options.blocking_idle_timeout.count() < 0)
        return make_error(ErrorCode::invalid_input, "the blocking idle time-out must not be negative");
    if (options.blocking_spin.count() < 0 || options.inline_grace.count() < 0)
        return make_error(ErrorCode::invalid_input, "the spin times must not be negative");
    std::size_t workers = options.worker_threads;
    if (workers == 0)
        workers = std::max(2u, std::thread::hardware_concurrency());

    std::unique_ptr<Runtime> runtime(new Runtime(options));
    Impl& impl = *runtime->impl_;
    try {
        std::lock_guard lock(impl.threads_mutex);
        Runtime* owner = runtime.get();
        for (std::size_t i = 0; i < workers; ++i)
            impl.threads.emplace_back([owner, name = options.thread_name, &impl] { run_worker(owner, name, impl.io); });
        impl.watchdog.start(options.thread_name);
    } catch (const std::system_error& error) {
        // Dropping the runtime stops and joins the threads already started.
        return make_error(ErrorCode::internal, std::string("could not start the runtime's threads: ") + error.what());
    }
    return runtime;
}

Runtime::~Runtime()
{
    check_not_own_thread("a Runtime's destructor");
    shutdown();
    impl_->pool.join();
    // Joined without the lock: a loop's last handlers may still ask
    // is_dedicated. No loop is added after shutdown().
    std::vector<DedicatedLoop*> loops;
    {
        std::lock_guard lock(impl_->dedicated_mutex);
        for (auto& each : impl_->dedicated)
            loops.push_back(each.get());
    }
    for (DedicatedLoop* each : loops)
        each->join();
}

asio::any_io_executor Runtime::executor() const
{
    return impl_->io.get_executor();
}

Result<asio::any_io_executor> Runtime::dedicated_executor()
{
    std::lock_guard lock(impl_->dedicated_mutex);
    if (impl_->stopping.load())
        return make_error(ErrorCode::cancelled, "the runtime is shutting down");
    impl_->free_ended_loops();
    std::unique_ptr<DedicatedLoop> created;
    try {
        created = std::make_unique<DedicatedLoop>(this, impl_->name, impl_->watchdog, impl_->dedicated_threads,
                                                  impl_->max_dedicated_threads);
    } catch (const std::exception& error) {
        return make_error(ErrorCode::internal, std::string("could not make an event loop: ") + error.what());
    }
    // The work it tracks keeps the loop from ending before its first handler.
    asio::any_io_executor executor =
        asio::prefer(created->loop().get_executor(), asio::execution::outstanding_work.tracked);
    try {
        created->start();
    } catch (const std::system_error& error) {
        created->stop();
        created->join();
        return make_error(ErrorCode::internal, std::string("could not start a loop's thread: ") + error.what());
    }
    impl_->dedicated.push_back(std::move(created));
    return executor;
}

namespace {

// The io_context behind an io_context executor of any properties (work
// tracked, never blocking, ...), or null for any other executor, a strand
// included.
template <std::size_t... Bits>
const asio::io_context* io_context_of(const asio::any_io_executor& executor, std::index_sequence<Bits...>)
{
    const asio::io_context* context = nullptr;
    (void)((
               context = [&]() -> const asio::io_context* {
                   using Plain = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;
                   const auto* plain = executor.target<Plain>();
                   return plain != nullptr ? &plain->context() : nullptr;
               }(),
               context != nullptr) ||
           ...);
    return context;
}

}  // namespace

bool Runtime::is_dedicated(const asio::any_io_executor& executor) const
{
    const asio::io_context* context = io_context_of(executor, std::make_index_sequence<8>());
    std::lock_guard lock(impl_->dedicated_mutex);
    return context != nullptr &&
           std::ranges::any_of(impl_->dedicated, [context](const std::unique_ptr<DedicatedLoop>& each) {
               return &each->loop() == context;
           });
}

std::size_t Runtime::dedicated_loop_count() const
{
    std::lock_guard lock(impl_->dedicated_mutex);
    impl_->free_ended_loops();
    return impl_->dedicated.size();
}

void Runtime::spawn(Task<void> task, std::function<void(std::exception_ptr)> on_done)
{
    asio::co_spawn(impl_->io, std::move(task), [on_done = std::move(on_done)](std::exception_ptr error) {
        if (on_done)
            on_done(error);
        else if (error)
            detail::report_escaped_exception("a spawned task failed", error);
    });
}

void Runtime::shutdown()
{
    if (!impl_->stopping.exchange(true)) {
        impl_->pool.stop();
        impl_->io.release();
        impl_->io.stop();
        {
            std::lock_guard lock(impl_->dedicated_mutex);
            for (auto& each : impl_->dedicated)
                each->stop();
        }
        {
            std::lock_guard lock(block_on_mutex_);
            block_on_stopped_ = true;
        }
        block_on_changed_.notify_all();
    }
    if (t_current_runtime == this)
        return;  // A thread cannot join itself; the destructor joins the rest.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->threads_mutex);
        threads.swap(impl_->threads);
    }
    for (auto& thread : threads)
        thread.join();
}

std::size_t Runtime::blocking_thread_count() const
{
    return impl_->pool.thread_count();
}

bool Runtime::on_runtime_thread()
{
    return t_current_runtime != nullptr;
}

Runtime* Runtime::current()
{
    return t_current_runtime;
}

void Runtime::submit_blocking(std::shared_ptr<detail::BlockingJob> job, bool here_if_dedicated)
{
    if (here_if_dedicated && t_leading != nullptr && t_leading->owner() == this && !impl_->stopping.load() &&
        t_leading->take(job))
        return;
    impl_->pool.submit(std::move(job));
}

void Runtime::check_not_own_thread(const char* what) const
{
    if (t_current_runtime == this)
        fatal(std::string(what) + " was called on one of the runtime's own threads, which would deadlock");
}

void Runtime::finish_block_on(bool& done)
{
    {
        std::lock_guard lock(block_on_mutex_);
        done = true;
    }
    block_on_changed_.notify_all();
}

void Runtime::wait_block_on(const bool& done)
{
    std::unique_lock lock(block_on_mutex_);
    block_on_changed_.wait(lock, [&] { return done || block_on_stopped_; });
    if (!done)
        fatal("Runtime::block_on: the runtime shut down before the task finished");
}

Task<void> sleep_for(std::chrono::steady_clock::duration d)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration d)
{
    return detail::race(detail::wrap_true(std::move(task)), detail::Rival(d));
}

Task<bool> with_cancellation(Task<void> task, CancellationToken token)
{
    return detail::race(detail::wrap_true(std::move(task)), detail::Rival(std::move(token)));
}

namespace detail {

std::string describe_exception(std::exception_ptr error)
{
    if (!error)
        return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

void report_escaped_exception(const char* context, std::exception_ptr error)
{
    write_stderr(std::string("tavelin: ") + context + ": " + describe_exception(error) + "\n");
}

}  // namespace detail

}  // namespace tavelin::base
