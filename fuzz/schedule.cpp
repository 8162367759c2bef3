// Schedule evaluation on any text and any instant, in a zone with daylight
// saving: an InvalidCron error or an instant strictly after the one given.
// libFuzzer's time-out bounds each evaluation.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/base/text.h"
#include "core/scheduler/schedule.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::scheduler;

// The first eight bytes are the instant (nanoseconds since 1970), the rest the
// schedule.
void check(const std::uint8_t* data, std::size_t size)
{
    std::int64_t nanos = 1'740'816'000'000'000'000;  // 2025-03-01T08:00:00Z
    if (size >= sizeof nanos) {
        std::memcpy(&nanos, data, sizeof nanos);
        data += sizeof nanos;
        size -= sizeof nanos;
    }
    const Instant after{std::chrono::nanoseconds(nanos)};
    const std::string_view schedule(reinterpret_cast<const char*>(data), size);
    const Result<Instant> due = next_run_at(schedule, after);
    if (due) {
        FUZZ_CHECK(*due > after, "a schedule falls due strictly after the instant given");
    } else {
        FUZZ_CHECK(due.error().kind == Error::Kind::InvalidCron, "every schedule failure is InvalidCron");
        FUZZ_CHECK(tavelin::base::is_valid_utf8(due.error().message()), "an error message is valid UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool zone_set = [] { return ::setenv("TZ", "Europe/Paris", 1) == 0; }();
    FUZZ_CHECK(zone_set, "the zone is set");
    check(data, size);
    return 0;
}
