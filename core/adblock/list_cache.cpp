// The cache folder: list files, their metadata, engine.bin and the writes
// that replace them whole.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/adblock/metadata.h"
#include "core/adblock/updater.h"
#include "core/base/files.h"
#include "core/base/text.h"

namespace tavelin::adblock {

namespace {

// The errno value is a parameter so that a caller can save it, call close() and still report the
// first failure.
base::Error io_error(std::string what, int error)
{
    return base::Error{base::ErrorCode::io, what + ": " + std::strerror(error)};
}

// The stem of a list file's name, when `lists` would take it.
std::optional<std::string> list_stem(const std::filesystem::path& file)
{
    std::string name = file.filename().string();
    // A bare ".txt" is refused because its stem would be empty. The suffix test is case-sensitive,
    // and it also keeps engine.bin and engine.meta.json from being taken for lists.
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".txt")
        return std::nullopt;
    // "easylist.txt" has 12 characters, so the first 8 remain: "easylist".
    std::string stem = name.substr(0, name.size() - 4);
    if (!base::is_valid_utf8(stem) || !valid_name(stem))
        return std::nullopt;
    return stem;
}

// A file mapped read-only and populated at once: loading engine.bin copies
// its tables out of the page cache without a buffer of its own between.
// engine.bin is only ever replaced whole (atomic_write), never cut short in
// place, so the mapped pages stay readable.
class Mapping {
public:
    // An empty file opens without error and gives an empty span, because mmap refuses a length of
    // zero. The descriptor is closed on every path once it has been opened; a mapping stays valid
    // without it.
    static base::Result<Mapping> open(const std::filesystem::path& file)
    {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return tl::unexpected(io_error("cannot read " + file.filename().string(), errno));
        Mapping out;
        struct stat status {};
        // Holds the first errno until after close(), which may overwrite the global one.
        int error = 0;
        if (::fstat(fd, &status) != 0) {
            error = errno;
        } else if (status.st_size > 0) {
            void* at =
                ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (at == MAP_FAILED)
                error = errno;
            else
                out.bytes_ = std::span(static_cast<const std::uint8_t*>(at), static_cast<std::size_t>(status.st_size));
        }
        ::close(fd);
        if (error != 0)
            return tl::unexpected(io_error("cannot read " + file.filename().string(), error));
        return out;
    }
    // The source is left with an empty span, so its destructor does nothing and the pages are
    // unmapped once, by the new owner.
    Mapping(Mapping&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping()
    {
        // Empty means nothing was mapped: a zero-length file, a failed open or a moved-from
        // object.
        if (!bytes_.empty())
            ::munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
    }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    Mapping() = default;
    std::span<const std::uint8_t> bytes_;
};

}  // namespace

// Replaces target through a temporary file in one step as far as readers are concerned. A bare
// name such as "engine.bin" has an empty parent path and is refused, so callers pass a path that
// includes the folder.
base::Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes)
{
    if (target.parent_path().empty())
        return base::make_error(base::ErrorCode::invalid_input, "cache path has no parent");
    auto replaced = base::replace_file(target, bytes, {.temp_prefix = ".updater-"});
    if (!replaced) {
        const base::ReplaceError& e = replaced.error();
        // When the temporary file could not be created, its own name is reported; later failures
        // name the target, which is the file the caller knows.
        if (e.step == base::ReplaceError::Step::create)
            return tl::unexpected(io_error("cannot create " + e.path.filename().string(), e.error));
        return tl::unexpected(io_error("cannot write " + target.filename().string(), e.error));
    }
    return {};
}

std::optional<base::SystemTime> modification_time(const std::filesystem::path& file)
{
    // With lstat a symbolic link reports its own time, so a change to the file it points to does
    // not show up here.
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0)
        return std::nullopt;
    auto since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
    return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(since_epoch));
}

base::Result<std::string> read_file(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(io_error("cannot read " + file.filename().string(), errno));
    auto text = base::read_all<std::string>(fd);
    ::close(fd);
    // The result already holds the error number from the read, so the close() before this line
    // cannot disturb it.
    if (!text)
        return tl::unexpected(io_error("cannot read " + file.filename().string(), text.error()));
    return std::move(*text);
}

// A folder that already exists is not an error. An empty clock is replaced by the system clock, so
// callers need to pass one only to control the time.
base::Result<ListCache> ListCache::open(std::filesystem::path folder, base::Log log, Clock clock)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return base::make_error(base::ErrorCode::io, "cannot create the cache folder: " + error.message());
    if (!clock)
        clock = [] { return std::chrono::system_clock::now(); };
    return ListCache(std::move(folder), std::move(log), std::move(clock));
}

// Reads all list files into memory, sorted by name. A list that is not UTF-8 is left out and named
// in skipped, but one that cannot be read fails the whole call, so the caller does not mistake a
// partial set for the full one.
base::Result<CachedLists> ListCache::lists() const
{
    CachedLists cached;
    std::error_code error;
    std::filesystem::directory_iterator it(folder_, error);
    if (error)
        return base::make_error(base::ErrorCode::io, "cannot list the cache folder: " + error.message());
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return base::make_error(base::ErrorCode::io, "cannot list the cache folder: " + error.message());
        std::optional<std::string> stem = list_stem(it->path());
        if (!stem)
            continue;
        base::Result<std::string> text = read_file(it->path());
        if (!text)
            return tl::unexpected(text.error());
        if (!base::is_valid_utf8(*text)) {
            log_.warning("skipping the cached list " + *stem + ": it is not UTF-8");
            cached.skipped.push_back(*stem);
            continue;
        }
        cached.lists.push_back(FilterList{std::move(*stem), std::move(*text)});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // running its body again. Without this check a listing cut short would pass as complete.
    if (error)
        return base::make_error(base::ErrorCode::io, "cannot list the cache folder: " + error.message());
    // Directory order is unspecified; sorting gives the engine the same compile order for the same
    // files.
    std::stable_sort(cached.lists.begin(), cached.lists.end(),
                     [](const FilterList& a, const FilterList& b) { return a.name < b.name; });
    std::sort(cached.skipped.begin(), cached.skipped.end());
    return cached;
}

// Pass the lists the engine was compiled from and the names that lists() skipped. Together they
// must cover the list files in the folder, or engine_is_current will reject the result.
base::Result<void> ListCache::save_engine(const AdblockEngine& engine, std::span<const FilterList> lists,
                                          std::span<const std::string> skipped) const
{
    EngineMetadata meta;
    meta.built_at = now();
    for (const FilterList& list : lists)
        meta.list_names.push_back(list.name);
    // The names as engine_is_current lists the files, whatever order the lists came in.
    std::sort(meta.list_names.begin(), meta.list_names.end());
    // A skipped file stays out until it changes; naming it keeps the engine
    // current meanwhile, instead of every launch compiling the lists again.
    meta.skipped_names.assign(skipped.begin(), skipped.end());
    std::sort(meta.skipped_names.begin(), meta.skipped_names.end());
    std::vector<std::uint8_t> bytes = engine.serialize();
    // The engine goes first and its metadata last. If engine.bin cannot be written, TRY returns
    // here and the metadata that describes the previous engine stays in place.
    TRY(atomic_write(folder_ / "engine.bin",
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return atomic_write(folder_ / "engine.meta.json", write_engine_metadata(meta));
}

// Answers false for any doubt, such as missing metadata, an unreadable time or a failed listing.
// That costs load_startup a compile from the lists, whereas a wrong true would keep old rules in
// use.
bool ListCache::engine_is_current() const
{
    auto text = read_file(folder_ / "engine.meta.json");
    if (!text)
        return false;
    std::optional<EngineMetadata> meta = read_engine_metadata(*text);
    if (!meta)
        return false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(folder_ / "engine.bin", error))
        return false;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(folder_, error);
    if (error)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return false;
        std::optional<std::string> stem = list_stem(it->path());
        if (!stem)
            continue;
        std::optional<base::SystemTime> modified = modification_time(it->path());
        // A list written after the build makes the engine stale; one with exactly the same time
        // still counts as built in.
        if (!modified || *modified > meta->built_at)
            return false;
        names.push_back(std::move(*stem));
    }
    // As in lists(), an error while advancing ends the loop early and has to be caught here.
    if (error)
        return false;
    // A set of names: the order lists are compiled in decides no block, only
    // which of several matching rules a check names, and earlier files may
    // hold the names in another order.
    std::vector<std::string> built_from = std::move(meta->list_names);
    // With list_names a and c and skipped_names b, the folder must hold exactly a.txt, b.txt and
    // c.txt. Times alone would miss a deleted c.txt, or an added d.txt that carries an old date.
    built_from.insert(built_from.end(), meta->skipped_names.begin(), meta->skipped_names.end());
    std::sort(names.begin(), names.end());
    std::sort(built_from.begin(), built_from.end());
    return names == built_from;
}

// Prefers the compiled engine and falls back to the list files. It returns nullopt when the lists
// cannot be read or none is usable, and it does not save an engine compiled here.
std::optional<AdblockEngine> load_startup(const ListCache& cache)
{
    if (cache.engine_is_current()) {
        if (auto mapped = Mapping::open(cache.folder() / "engine.bin")) {
            // The bytes belong to mapped, which is unmapped at the end of this block, so the
            // engine must not keep pointers into them.
            auto engine = AdblockEngine::deserialize(mapped->bytes());
            if (engine)
                return std::move(*engine);
            // A file that does not deserialize is logged and then treated like a stale one:
            // control goes on to the lists below.
            cache.log().warning(engine.error().message());
        }
    }
    auto cached = cache.lists();
    if (!cached || cached->lists.empty())
        return std::nullopt;
    return AdblockEngine::from_lists(cached->lists);
}

}  // namespace tavelin::adblock
