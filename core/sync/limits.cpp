/*
 * Sets how large a body each route may send and counts, without a lock, the body bytes held at
 * once.
 */
#include "core/sync/limits.h"

namespace tavelin::sync {

std::size_t body_limit(Route route, const ServerLimits& limits)
{
    if (route == Route::pair || !takes_json(route))
        return limits.small_body_bytes;
    return max_body_bytes;
}

bool BodyBudget::take(std::size_t bytes)
{
    auto held = held_.load(std::memory_order_relaxed);
    do {
        // Subtracting cannot overflow as held + bytes could, given held within cap_.
        if (bytes > cap_ - held)
            return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

ApiError server_busy()
{
    return ApiError::make(503, "server_busy", "The server is busy; try again shortly");
}

}  // namespace tavelin::sync
