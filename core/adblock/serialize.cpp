// engine.bin: the magic "TVADBLK1", the resource JSON's length and text, then
// the tables: "TVENGINE", a format version, and each table as a 64-bit count
// and its records, all little-endian. Loading copies the tables and checks
// every offset, so any bytes give an engine or one error.

#include <bit>
#include <cstring>
#include <type_traits>

#include "core/adblock/engine.h"
#include "core/adblock/tables.h"

namespace tavelin::adblock {

using namespace detail;

static_assert(std::endian::native == std::endian::little, "engine.bin is little-endian and copied as it is");

namespace {

constexpr std::string_view file_magic = "TVADBLK1";
constexpr std::string_view tables_magic = "TVENGINE";
// Records are stored as they lie in memory, so a change to a record's layout or to the order of
// the tables needs a new number here. deserialize accepts this exact number and no other.
constexpr std::uint32_t tables_version = 5;

// Unique representations rule out padding bytes. Records with equal values therefore give equal
// bytes, and no indeterminate padding ends up in the file.
template <class T>
constexpr bool plain_record = std::is_trivially_copyable_v<T>&& std::has_unique_object_representations_v<T>;
static_assert(plain_record<NetworkFilter> && plain_record<FilterOptions> && plain_record<HostRule> &&
              plain_record<GenericRule> && plain_record<TokenSlot> && plain_record<Text>);

// Appends to a vector owned by the caller, which must outlive the writer.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void bytes(const void* data, std::size_t size)
    {
        if (size == 0)
            return;
        auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    void u64(std::uint64_t value) { bytes(&value, sizeof value); }
    template <class T>
    void table(const std::vector<T>& items)
    {
        // The count goes first so that Reader::table can check it against the bytes left before it
        // allocates.
        u64(items.size());
        bytes(items.data(), items.size() * sizeof(T));
    }
    void text(const std::string& s)
    {
        u64(s.size());
        bytes(s.data(), s.size());
    }

private:
    std::vector<std::uint8_t>& out_;
};

// A cursor over bytes it does not own. Each read either succeeds and moves on or returns false;
// after a false the position may already be past a count, so the caller gives up instead of trying
// again.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool bytes(void* out, std::size_t size)
    {
        // at_ never passes data_.size(), so this subtraction cannot wrap, whereas at_ + size could
        // for a huge size.
        if (size > data_.size() - at_)
            return false;
        // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
        if (size == 0)
            return true;
        std::memcpy(out, data_.data() + at_, size);
        at_ += size;
        return true;
    }
    bool u64(std::uint64_t& value) { return bytes(&value, sizeof value); }
    template <class T>
    bool table(std::vector<T>& items)
    {
        std::uint64_t count = 0;
        // Dividing avoids the overflow that count * sizeof(T) could have. With 20 bytes left and
        // 8-byte records, 20 / 8 gives 2, so a count of 3 is refused. The test stands before
        // resize, so a false count cannot ask for more memory than the input's own size.
        if (!u64(count) || count > (data_.size() - at_) / sizeof(T))
            return false;
        items.resize(count);
        return bytes(items.data(), count * sizeof(T));
    }
    bool text(std::string& s)
    {
        std::uint64_t count = 0;
        if (!u64(count) || count > data_.size() - at_)
            return false;
        s.resize(count);
        return bytes(s.data(), count);
    }
    bool at_end() const { return at_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

void write_table(Writer& w, const TokenTable& t)
{
    w.table(t.slots);
    w.table(t.fallback);
}

// Reads in the order write_table wrote; the two must change together.
bool read_table(Reader& r, TokenTable& t)
{
    return r.table(t.slots) && r.table(t.fallback);
}

// Tests begin + count <= size without forming the sum, which could wrap. For size 10, begin 8 with
// count 2 passes and count 3 fails; begin 10 with count 0 passes as an empty range at the end.
bool within(std::uint64_t begin, std::uint64_t count, std::size_t size)
{
    return begin <= size && count <= size - begin;
}

// Every offset and index points inside its table, and look-up tables are in
// the order their searches assume; else the text of the first fault.
std::string check_tables(const Tables& t)
{
    auto text_ok = [&](Text x) { return within(x.offset, x.length, t.pool.size()); };
    if (t.options.empty() || !t.options.front().empty())
        return "rule options without their empty first record";
    for (const FilterOptions& o : t.options)
        if (!within(o.domains_begin, o.domains_count, t.domains.size()) ||
            !within(o.to_begin, o.to_count, t.domains.size()))
            return "domain list out of range";
    for (const NetworkFilter& f : t.filters) {
        if (!text_ok(f.rule) || !text_ok(f.pattern))
            return "rule text out of range";
        if (f.options >= t.options.size())
            return "rule options out of range";
        // Indexes t.options with f.options, so it has to come after the range test above.
        // regex_index is tested just for filters with the regex flag; for others its value is not
        // looked at.
        if ((f.flags & regex) && t.options[f.options].regex_index >= t.regex_texts.size())
            return "regex out of range";
        if (f.rare_pair > char_pairs || f.token_pair > char_pairs)
            return "character pair out of range";
    }
    for (Text x : t.regex_texts)
        if (!text_ok(x))
            return "regex text out of range";
    for (const TokenTable* table : {&t.blocking, &t.exceptions}) {
        // No slots at all is accepted; otherwise the number must be a power of two, so 8 passes
        // and 12 does not.
        if (!table->slots.empty() && !std::has_single_bit(table->slots.size()))
            return "token table size";
        // A slot whose token is 0 counts as empty, and a table that has slots needs at least one
        // such slot. A table without slots meets the rule from the start.
        bool has_empty = table->slots.empty();
        for (const TokenSlot& slot : table->slots) {
            has_empty = has_empty || slot.token == 0;
            if (!within(slot.begin, slot.count, t.filters.size()))
                return "token slot out of range";
        }
        if (!has_empty)
            return "token table full";
        for (std::uint32_t id : table->fallback)
            if (id >= t.filters.size())
                return "rule index out of range";
    }
    for (std::uint32_t id : t.page_exceptions)
        if (id >= t.filters.size())
            return "rule index out of range";
    for (Text x : t.selectors)
        if (!text_ok(x))
            return "selector out of range";
    for (std::size_t i = 0; i < t.host_rules.size(); ++i) {
        const HostRule& rule = t.host_rules[i];
        if (rule.selector >= t.selectors.size() || !within(rule.excluded_begin, rule.excluded_count, t.domains.size()))
            return "hiding rule out of range";
        // Equal neighbours are allowed, since several rules may share a key: 3, 3, 7 passes and 3,
        // 7, 5 does not.
        if (i > 0 && t.host_rules[i - 1].key > rule.key)
            return "hiding rules out of order";
    }
    for (const GenericRule& rule : t.generic_rules)
        if (rule.selector >= t.selectors.size() || !within(rule.excluded_begin, rule.excluded_count, t.domains.size()))
            return "hiding rule out of range";
    return {};
}

}  // namespace

// Nothing in the file names a table, so the order of the writes is the format: deserialize has to
// read in the same order, or one table's bytes would be taken for another's records.
std::vector<std::uint8_t> AdblockEngine::serialize() const
{
    std::string resources = tables_->resources.dump();
    const Tables& t = *tables_;
    std::vector<std::uint8_t> out;
    // Just a size hint to save reallocations; the 16 covers the file magic and the resource
    // length. Tables left out of the sum, such as the options and regex texts, make the vector
    // grow if needed.
    out.reserve(16 + resources.size() + 128 + t.pool.size() + t.filters.size() * sizeof(NetworkFilter) +
                t.domains.size() * 8 + (t.blocking.slots.size() + t.exceptions.slots.size()) * sizeof(TokenSlot) +
                (t.blocking.fallback.size() + t.exceptions.fallback.size()) * 4 +
                t.host_rules.size() * sizeof(HostRule) + t.generic_rules.size() * sizeof(GenericRule) +
                t.selectors.size() * sizeof(Text));
    Writer w(out);
    w.bytes(file_magic.data(), file_magic.size());
    w.text(resources);
    w.bytes(tables_magic.data(), tables_magic.size());
    std::uint64_t version = tables_version;
    w.u64(version);
    w.text(t.pool);
    w.table(t.filters);
    w.table(t.options);
    w.table(t.domains);
    w.table(t.regex_texts);
    write_table(w, t.blocking);
    write_table(w, t.exceptions);
    w.table(t.page_exceptions);
    w.table(t.selectors);
    w.table(t.host_rules);
    w.table(t.generic_rules);
    return out;
}

// Works from the outside in, and the error's kind tells how far it came: header for the magic and
// length, resource_cache for the JSON, compiled_cache for everything after it. No half-filled
// engine is returned.
tl::expected<AdblockEngine, AdblockError> AdblockEngine::deserialize(std::span<const std::uint8_t> bytes)
{
    auto header_error = [] { return tl::unexpected(AdblockError{AdblockError::Kind::header, {}}); };
    // The first size test guards memcmp against a short input, and the last one guards the read of
    // the 8-byte length below.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), file_magic.data(), 8) != 0 || bytes.size() < 16)
        return header_error();
    std::uint64_t length = 0;
    std::memcpy(&length, bytes.data() + 8, 8);
    // The first test keeps 16 + length from wrapping further down: UINT64_MAX - 15 plus 16 would
    // be 0. The second cannot wrap because at least 16 bytes are known to be there.
    if (length >= UINT64_MAX - 15 || bytes.size() - 16 < length)
        return header_error();
    std::string_view json_text(reinterpret_cast<const char*>(bytes.data() + 16), length);
    nlohmann::json resources;
    try {
        resources = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(AdblockError{AdblockError::Kind::resource_cache, e.what()});
    }
    if (!resources.is_array())
        return tl::unexpected(AdblockError{AdblockError::Kind::resource_cache, "expected a JSON array"});

    auto compiled_error = [](std::string text) {
        return tl::unexpected(AdblockError{AdblockError::Kind::compiled_cache, std::move(text)});
    };
    Reader r(bytes.subspan(16 + length));
    char magic[8];
    std::uint64_t version = 0;
    if (!r.bytes(magic, 8) || std::memcmp(magic, tables_magic.data(), 8) != 0)
        return compiled_error("not an engine of this program");
    if (!r.u64(version) || version != tables_version)
        return compiled_error("unknown format version");
    auto t = std::make_unique<Tables>();
    if (!r.text(t->pool) || !r.table(t->filters) || !r.table(t->options) || !r.table(t->domains) ||
        !r.table(t->regex_texts) || !read_table(r, t->blocking) || !read_table(r, t->exceptions) ||
        !r.table(t->page_exceptions) || !r.table(t->selectors) || !r.table(t->host_rules) || !r.table(t->generic_rules))
        return compiled_error("the tables are cut short");
    if (!r.at_end())
        return compiled_error("bytes after the tables");
    // Runs before complete() and the engine's constructor, so both get tables whose offsets have
    // been checked.
    if (std::string fault = check_tables(*t); !fault.empty())
        return compiled_error(std::move(fault));
    t->complete();
    AdblockEngine engine(std::move(t));
    engine.use_resources(std::move(resources));
    return engine;
}

}  // namespace tavelin::adblock
