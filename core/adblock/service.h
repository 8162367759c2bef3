#pragma once
// The content blocker behind the interface's AdblockService: a thread named
// "tavelin-adblock" loads or builds the engine, publishes it, and then checks
// the filter lists on the first run and about once a day. Until it has
// published, every request is allowed and every stylesheet is empty.
//
// Threads: check_request, cosmetic_css and is_ready are safe on any thread and
// never wait for a download or a compilation. The thread runs an io_context
// of its own for the rest of the process and owns everything it uses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/adblock/updater.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "core/ffi/ffi.h"

namespace tavelin::adblock {

// The updater's timing: a seed drawn once per cache folder and the last
// completed check. The file is one line: the seed, a space, the check time in
// whole seconds since 1970 or '-', and a line feed.
struct Schedule {
    std::uint64_t seed = 0;
    std::optional<base::SystemTime> last_check;

    // A missing, unreadable or malformed file gives a new seed and no check.
    [[nodiscard]] static Schedule load(const std::filesystem::path& file);
    // Written in place, not through a temporary file.
    [[nodiscard]] base::Result<void> save(const std::filesystem::path& file) const;
    // `now` when there was no check yet, else a day and the seed's offset after it.
    [[nodiscard]] base::SystemTime due(base::SystemTime now) const;
};

// Waits, on the updater's thread, for the time given.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

struct AdblockOptions {
    std::vector<adblock::ListSource> sources = adblock::default_sources();
    std::filesystem::path ca_file;  // empty: the system's roots
    adblock::Clock clock;           // empty: the system clock
    Sleep sleep;                    // empty: a timer
    base::Log log;                  // the "adblock" category
};

// The service with these options; the export's uses the defaults.
[[nodiscard]] ffi::Ref<ffi::AdblockService> make_adblock_service(std::filesystem::path cache_dir,
                                                                 AdblockOptions options = {});

// The update loop: never returns.
boost::asio::awaitable<void> run_updater(Schedule schedule, adblock::Updater& updater,
                                         std::filesystem::path schedule_file, adblock::Clock clock, Sleep sleep);

// The sources named by a file of "name url" lines, for tests and `make run`.
[[nodiscard]] base::Result<std::vector<adblock::ListSource>> read_sources_file(const std::filesystem::path& file);

}  // namespace tavelin::adblock
