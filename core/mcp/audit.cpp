#include "core/mcp/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/mcp/json_text.h"
#include "core/mcp/snapshot.h"

namespace tavelin::mcp {

namespace {

// Writers at the same time with descriptions of their own; more of them
// wait for one to be free.
constexpr std::size_t writer_slots = 16;

base::Error io_error(std::string_view what, int error_number)
{
    return base::Error{base::ErrorCode::io,
                       std::string(what) + ": " + std::generic_category().message(error_number)};
}

// Writes all of `bytes`, resuming after interrupted and partial writes;
// `written` counts the bytes that went out, also when a later write fails.
base::Result<void> write_all(int fd, std::string_view bytes, std::size_t& written_bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(io_error("cannot write the audit log", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        written_bytes += static_cast<std::size_t>(written);
    }
    return {};
}

// Opens the file of `fd` again as a description of its own, with a position
// of its own; through /proc, so that it is the same file even when it was
// renamed since. Returns -1 when it cannot.
int reopen(int fd, int flags)
{
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

// Takes the `length` bytes at `start` out of the file of `fd`, moving what
// follows them down. Nothing else may write the file meanwhile.
base::Result<void> cut_out(int fd, off_t start, std::size_t length)
{
    auto failed = [](int error_number) {
        return tl::unexpected(io_error("cannot remove the cut line", error_number));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failed(errno);
    const off_t end = start + static_cast<off_t>(length);
    if (info.st_size <= start)
        return {};  // Someone cut the file back meanwhile.
    if (info.st_size <= end)
        return ::ftruncate(fd, start) == 0 ? base::Result<void>{} : failed(errno);
    // Lines went on after the cut one: they move down over it. The shared
    // description appends wherever it writes, so the move has its own.
    const int moving = reopen(fd, O_RDWR);
    if (moving < 0)
        return failed(errno);
    char chunk[16384];
    int error_number = 0;
    for (off_t from = end; from < info.st_size && error_number == 0;) {
        const ssize_t got = ::pread(moving, chunk, sizeof chunk, from);
        if (got <= 0) {
            error_number = got < 0 ? errno : EIO;
            break;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::pwrite(moving, chunk + put, static_cast<std::size_t>(got - put),
                                       from - static_cast<off_t>(length) + put);
            if (n <= 0) {
                error_number = n < 0 ? errno : EIO;
                break;
            }
            put += n;
        }
        from += got;
    }
    if (error_number == 0 && ::ftruncate(moving, info.st_size - static_cast<off_t>(length)) != 0)
        error_number = errno;
    ::close(moving);
    if (error_number != 0)
        return failed(error_number);
    return {};
}

// Calls `f` with each top-level member of `args` that the log redacts.
template <class F>
void for_each_redacted(const nlohmann::ordered_json& args, F f)
{
    if (!args.is_object())
        return;
    for (const char* key : {"text", "selector"}) {
        auto member = args.find(key);
        if (member != args.end() && member->is_string())
            f(key, member->get_ref<const std::string&>());
    }
}

std::string redaction_of(const std::string& value)
{
    return "<redacted: " + std::to_string(base::count_scalar_values(value)) + " chars>";
}

}  // namespace

// The log's descriptions of its file. Writers append through slots, each a
// description of its own, without a lock: the kernel appends each write
// whole and sets that description's position to the end of its own write,
// which tells a writer whose line was cut short where the line began, however
// other lines went on meanwhile. The repair of cut lines and a writer that
// cannot open a description of its own (out of descriptors) hold the others
// off: they take every slot first, and use the shared description.
struct AuditLog::Writers {
    struct alignas(64) Slot {
        std::atomic<bool> taken{false};
        int fd = -1;  // opened on first use, by the slot's holder
    };

    // A line cut short, waiting to be taken out of the file.
    struct Cut {
        off_t start = 0;
        std::size_t length = 0;
        std::optional<base::Error> failure;  // why it could not be taken out
    };

    explicit Writers(int fd) : fd(fd) {}
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;
    ~Writers()
    {
        ::close(fd);
        for (const Slot& slot : slots)
            if (slot.fd >= 0)
                ::close(slot.fd);
    }

    // Takes a free slot whose description is open, waiting for one when all
    // are taken (each only for one write), or none when no description can
    // be opened.
    Slot* take()
    {
        for (;;) {
            // One waiting to be alone gets the slots as they come free.
            while (wanted_alone.load(std::memory_order_relaxed))
                std::this_thread::yield();
            for (Slot& slot : slots) {
                if (slot.taken.load(std::memory_order_relaxed) ||
                    slot.taken.exchange(true, std::memory_order_acquire))
                    continue;
                if (slot.fd < 0)
                    slot.fd = reopen(fd, O_WRONLY | O_APPEND);
                if (slot.fd >= 0)
                    return &slot;
                // Out of descriptors (or no /proc): the shared one serves.
                slot.taken.store(false, std::memory_order_release);
                return nullptr;
            }
            std::this_thread::yield();
        }
    }

    static void give_back(Slot& slot) { slot.taken.store(false, std::memory_order_release); }

    // Holds every other writer off while it lives: the lock, then each slot
    // once the write going through it is over.
    class Alone {
    public:
        explicit Alone(Writers& writers) : writers_(writers), guard_(writers.lock)
        {
            writers_.wanted_alone.store(true, std::memory_order_relaxed);
            for (Slot& slot : writers_.slots)
                while (slot.taken.exchange(true, std::memory_order_acquire))
                    std::this_thread::yield();
            writers_.wanted_alone.store(false, std::memory_order_relaxed);
        }
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;
        ~Alone()
        {
            for (Slot& slot : writers_.slots)
                give_back(slot);
        }

    private:
        Writers& writers_;
        std::lock_guard<std::mutex> guard_;
    };

    // Appends `line` through the shared description. Held alone, so the
    // file's size before the write is its size now less what the write took,
    // and a line cut short goes back off the file.
    base::Result<void> append_alone(std::string_view line)
    {
        std::size_t written = 0;
        auto appended = write_all(fd, line, written);
        if (appended || written == 0)
            return appended;
        struct stat after {};
        if (::fstat(fd, &after) != 0 || ::ftruncate(fd, after.st_size - static_cast<off_t>(written)) != 0)
            return tl::unexpected(io_error(appended.error().message + "; cannot remove the cut line", errno));
        return appended;
    }

    // Takes every waiting cut out of the file, the last first so that the
    // places of the others stay as they were. Held alone.
    void take_out_cuts()
    {
        std::vector<Cut*> waiting;
        {
            std::lock_guard guard(cuts_lock);
            waiting.swap(cuts);
        }
        std::ranges::sort(waiting, [](const Cut* a, const Cut* b) { return a->start > b->start; });
        for (Cut* cut : waiting) {
            if (auto removed = cut_out(fd, cut->start, cut->length); !removed)
                cut->failure = std::move(removed.error());
        }
    }

    void add_cut(Cut& cut)
    {
        std::lock_guard guard(cuts_lock);
        cuts.push_back(&cut);
    }

    const int fd;  // O_APPEND; written only while held alone
    std::mutex lock;
    std::atomic<bool> wanted_alone{false};  // set while one holding `lock` takes the slots
    std::array<Slot, writer_slots> slots;
    std::mutex cuts_lock;
    std::vector<Cut*> cuts;  // guarded by cuts_lock; each lives on its writer's stack until done
};

base::Result<AuditLog> AuditLog::open(const std::filesystem::path& path)
{
    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return base::make_error(base::ErrorCode::io, "cannot create the folder of the audit log " +
                                                             path.parent_path().string() + ": " +
                                                             error.message());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return tl::unexpected(io_error("cannot open the audit log " + path.string(), errno));
    return AuditLog(path, std::make_unique<Writers>(fd));
}

AuditLog::AuditLog(std::filesystem::path path, std::unique_ptr<Writers> writers)
    : path_(std::move(path)), writers_(std::move(writers))
{
}

AuditLog::AuditLog(AuditLog&& other) noexcept = default;
AuditLog& AuditLog::operator=(AuditLog&& other) noexcept = default;
AuditLog::~AuditLog() = default;

base::Result<void> AuditLog::record_detail(std::string_view client, std::string_view tool,
                                           const nlohmann::ordered_json& args, std::string_view outcome,
                                           const nlohmann::ordered_json* detail)
{
    // Written straight as the JSON writer would write the entry: every call
    // writes one. Client names and page texts may carry broken UTF-8; the
    // line is repaired rather than lost.
    std::string line = R"({"ts":")";
    line += base::rfc3339_utc_millis(std::chrono::system_clock::now());
    line += R"(","client":)";
    append_json_string(line, client);
    line += R"(,"tool":)";
    append_json_string(line, tool);
    line += R"(,"args":)";
    // Most calls' arguments are none at all; the JSON writer would cost more
    // than the rest of the line.
    if (args.is_object() && args.empty())
        line += "{}";
    else
        line += base::to_json_text(args);
    line += R"(,"outcome":)";
    append_json_string(line, outcome);
    if (detail != nullptr && !detail->is_null()) {
        line += R"(,"detail":)";
        line += base::to_json_text(*detail);
    }
    line += "}\n";

    if (!writers_)
        return base::make_error(base::ErrorCode::io, "the audit log is closed");
    Writers& writers = *writers_;
    Writers::Slot* slot = writers.take();
    if (slot == nullptr) {
        Writers::Alone alone(writers);
        return writers.append_alone(line);
    }
    ssize_t written = 0;
    do
        written = ::write(slot->fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) {
        Writers::give_back(*slot);
        return {};
    }
    if (written < 0) {
        const int error_number = errno;
        Writers::give_back(*slot);
        return tl::unexpected(io_error("cannot write the audit log", error_number));
    }
    // Cut short (a full disk). Where the part written lies is noted before
    // the slot goes back, so that a repair moving lines meanwhile knows of
    // it; alone, it goes back out of the file and the line is tried once
    // more, which also tells why it fails.
    const off_t end = ::lseek(slot->fd, 0, SEEK_CUR);
    const int seek_error = errno;
    Writers::Cut cut{end - static_cast<off_t>(written), static_cast<std::size_t>(written), std::nullopt};
    if (end >= 0)
        writers.add_cut(cut);
    Writers::give_back(*slot);
    Writers::Alone alone(writers);
    if (end < 0)
        return tl::unexpected(io_error("cannot write the audit log; cannot remove the cut line", seek_error));
    writers.take_out_cuts();
    if (cut.failure)
        return tl::unexpected(base::Error{base::ErrorCode::io, "cannot write the audit log; " + cut.failure->message});
    return writers.append_alone(line);
}

base::Result<void> AuditLog::record(std::string_view client, std::string_view tool,
                                    const nlohmann::ordered_json& args, std::string_view outcome)
{
    return record_detail(client, tool, args, outcome, nullptr);
}

nlohmann::ordered_json redact_args(const nlohmann::ordered_json& args)
{
    nlohmann::ordered_json copy = args;
    for_each_redacted(args, [&](const char* key, const std::string& value) { copy[key] = redaction_of(value); });
    return copy;
}

std::string redact_outcome(std::string_view outcome, const nlohmann::ordered_json& args)
{
    std::string redacted(outcome);
    for_each_redacted(args, [&](const char*, const std::string& value) {
        const std::string quoted_value = mcp::quoted(value);
        const std::string redaction = redaction_of(value);
        for (std::size_t at = redacted.find(quoted_value); at != std::string::npos;
             at = redacted.find(quoted_value, at + redaction.size()))
            redacted.replace(at, quoted_value.size(), redaction);
    });
    return redacted;
}

}  // namespace tavelin::mcp
