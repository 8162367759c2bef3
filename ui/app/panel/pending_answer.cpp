#include "ui/app/panel/pending_answer.h"

namespace tavelin::panel {

bool PendingAnswer::answer(bool approved)
{
    {
        std::lock_guard lock(mutex_);
        if (value_)
            return false;
        value_ = approved;
    }
    done_.release();
    return true;
}

bool PendingAnswer::wait()
{
    done_.acquire();
    // Keep the semaphore signalled so a second wait returns too.
    done_.release();
    std::lock_guard lock(mutex_);
    return *value_;
}

std::optional<bool> PendingAnswer::value()
{
    std::lock_guard lock(mutex_);
    return value_;
}

}  // namespace tavelin::panel
