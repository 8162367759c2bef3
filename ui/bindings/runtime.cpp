/*
 * Moves values and failures between C++ and the core's C exports. Outgoing values are encoded by a
 * Writer and copied into a buffer the core allocates; incoming buffers are decoded through a
 * Reader, or repaired as plain text, and then handed back. Calls go through makeCoreCall, which
 * first runs the load check, once per process, and afterwards turns the status into a return, an
 * exception or a stop. The export table is shared state: it may be replaced only until that check
 * starts. Buffer copies and releases cannot report failure to their callers, so they stop the
 * process instead.
 */
#include "ui/bindings/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bindings_generated.h"

namespace tavelin::bindings {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

const char* caseText(BindingError::Case c)
{
    switch (c) {
    case BindingError::Case::bufferOverflow:
        return "Reading the requested value would read past the end of the buffer";
    case BindingError::Case::incompleteData:
        return "The buffer still has data after lifting its containing value";
    case BindingError::Case::unexpectedOptionalTag:
        return "Unexpected optional tag; should be 0 or 1";
    case BindingError::Case::unexpectedEnumCase:
        return "Raw enum value doesn't match any cases";
    case BindingError::Case::unexpectedCallStatusCode:
        return "The core call answered an unexpected status code";
    case BindingError::Case::unexpectedCallError:
        return "CALL_ERROR but no errorClass specified";
    case BindingError::Case::unexpectedStaleHandle:
        return "The object in the handle map has been dropped already";
    // Has no fixed text: the constructor takes the panic message for this case and does not ask
    // here.
    case BindingError::Case::corePanic:
        return "";
    }
    return "";
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t sequenceLength(std::string_view s)
{
    // Reads s[0] unchecked, so `s` must not be empty; the cast keeps bytes from 0x80 up from
    // comparing as negative.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms, and F5 upward would pass U+10FFFF, so they get no
    // length, as do stray continuation bytes.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() < n)
        return 0;
    // Only the second byte has a range that depends on the first: E0 and F0 raise the lower bound
    // against overlong forms, ED lowers the upper one against surrogates, F4 against values past
    // U+10FFFF. ED A0 80 is thus refused, while ED 9F BF passes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
        lo = 0xA0;
    if (c == 0xED)
        hi = 0x9F;
    if (c == 0xF0)
        lo = 0x90;
    if (c == 0xF4)
        hi = 0x8F;
    if (b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF)
            return 0;
    return n;
}

// How many bytes of an ill-formed sequence one U+FFFD stands for: the
// maximal prefix of a well-formed sequence, at least one byte.
std::size_t maximalSubpart(std::string_view s)
{
    // Three bytes are the longest incomplete prefix. For E2 82 41, take 3 fails because 41 is no
    // continuation; take 2 pads to E2 82 80 80, whose sequence length 3 exceeds 2, so two bytes
    // share one replacement.
    for (std::size_t take = std::min<std::size_t>(s.size(), 3); take > 1; --take) {
        std::string probe(s.substr(0, take));
        // A prefix is valid when some continuation would complete it.
        for (unsigned cont = 0x80; cont <= 0xBF; ++cont) {
            std::string full = probe;
            while (full.size() < 4)
                full.push_back(static_cast<char>(cont));
            if (sequenceLength(full) > take)
                return take;
        }
    }
    return 1;
}

std::atomic<bool> g_checkStarted{false};

// A function-local static is built on first use, so a replacement made during another file's
// static initialization finds a finished table that no later initializer overwrites.
CoreExports& exportTable()
{
    static CoreExports table = realCoreExports();
    return table;
}

enum class LoadCheck { ok, contractVersionMismatch, checksumMismatch };

// Calls the exports directly: going through makeCoreCall would re-enter the call_once that is
// running this check. Registration comes last, so a mismatched core never receives callback
// tables.
LoadCheck runLoadCheck(const CoreExports& exports)
{
    if (exports.ffi_tavelin_ffi_contract_version() != kContractVersion)
        return LoadCheck::contractVersionMismatch;
    for (const auto& entry : checksumTable())
        if ((exports.*entry.exportFunction)() != entry.expected)
            return LoadCheck::checksumMismatch;
    registerCallbackTables(exports);
    return LoadCheck::ok;
}

}  // namespace

// The precision argument bounds the output because a string_view need not end in a null byte.
void fatal(std::string_view message)
{
    std::fprintf(stderr, "tavelin: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

BindingError::BindingError(Case c, std::string panicMessage)
    : case_(c), description_(c == Case::corePanic ? std::move(panicMessage) : caseText(c))
{
}

const char* BindingError::caseName() const
{
    switch (case_) {
    case Case::bufferOverflow:
        return "bufferOverflow";
    case Case::incompleteData:
        return "incompleteData";
    case Case::unexpectedOptionalTag:
        return "unexpectedOptionalTag";
    case Case::unexpectedEnumCase:
        return "unexpectedEnumCase";
    case Case::unexpectedCallStatusCode:
        return "unexpectedCallStatusCode";
    case Case::unexpectedCallError:
        return "unexpectedCallError";
    case Case::unexpectedStaleHandle:
        return "unexpectedStaleHandle";
    case Case::corePanic:
        return "corePanic";
    }
    return "";
}

std::string repairUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII are the common case: found eight bytes at a time and
        // copied whole.
        std::size_t ascii = i;
        // The mask tests the top bit of eight bytes at once. A word with a non-ASCII byte ends
        // this loop, and the byte loop below takes the ASCII bytes before it, or the tail shorter
        // than eight.
        for (; ascii + 8 <= bytes.size(); ascii += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + ascii, 8);
            if (word & 0x8080808080808080ULL)
                break;
        }
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80)
            ++ascii;
        out.append(bytes.substr(i, ascii - i));
        i = ascii;
        if (i == bytes.size())
            break;
        std::size_t n = sequenceLength(bytes.substr(i));
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // Advances by at least one byte, so the outer loop ends on any input.
            i += maximalSubpart(bytes.substr(i));
        }
    }
    return out;
}

std::span<const std::uint8_t> Reader::readBytes(std::size_t n)
{
    // Compared with what remains rather than as offset_ + n, which could wrap around for a huge
    // `n`.
    if (n > remaining())
        throw BindingError(BindingError::Case::bufferOverflow);
    auto out = bytes_.subspan(offset_, n);
    offset_ += n;
    return out;
}

std::size_t Reader::readLength()
{
    auto n = readInt<std::int32_t>();
    if (n < 0)
        throw BindingError(BindingError::Case::bufferOverflow);
    return static_cast<std::size_t>(n);
}

void Writer::grow(std::size_t n)
{
    // extend() calls this only when len_ + n exceeds cap_, so this bound also keeps 2 * cap_ from
    // overflowing. From 128 full bytes, 4 more give a capacity of 256, and 1000 more give 1128.
    if (n > std::numeric_limits<std::size_t>::max() / 4 - len_)
        fatal("a value is too long for the core interface");
    std::size_t capacity = std::max(2 * cap_, len_ + n);
    auto heap = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    // Must precede the move below: data_ may point into the old heap block, which that assignment
    // frees.
    std::memcpy(heap.get(), data_, len_);
    heap_ = std::move(heap);
    data_ = heap_.get();
    cap_ = capacity;
}

void Writer::putLength(std::size_t n)
{
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        fatal("a value is too long for the core interface");
    putInt<std::int32_t>(static_cast<std::int32_t>(n));
}

std::string Codec<std::string>::read(Reader& r)
{
    // readBytes checks the claimed length against the bytes present before any text is allocated,
    // so a huge length in a short buffer throws instead of reserving memory.
    auto bytes = r.readBytes(r.readLength());
    return repairUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

void Codec<std::string>::write(Writer& w, const std::string& v)
{
    w.putLength(v.size());
    w.putBytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

std::vector<std::uint8_t> Codec<std::vector<std::uint8_t>>::read(Reader& r)
{
    auto bytes = r.readBytes(r.readLength());
    return {bytes.begin(), bytes.end()};
}

void Codec<std::vector<std::uint8_t>>::write(Writer& w, const std::vector<std::uint8_t>& v)
{
    w.putLength(v.size());
    w.putBytes(v);
}

// The wire counts nanoseconds away from the epoch; see the core's codec.
Timestamp Codec<Timestamp>::read(Reader& r)
{
    auto s = r.readInt<std::int64_t>();
    auto ns = r.readInt<std::uint32_t>();
    // The second condition protects s - 1 below, which would overflow for the smallest int64.
    if (ns >= kNanosPerSecond || (s == std::numeric_limits<std::int64_t>::min() && ns != 0))
        throw BindingError(BindingError::Case::bufferOverflow);
    if (s >= 0 || ns == 0)
        return Timestamp{s, ns};
    // Before the epoch the wire's nanoseconds point further into the past. The pair (-1,
    // 700,000,000) means -1.7 s and becomes seconds -2 plus 300,000,000 ns.
    return Timestamp{s - 1, kNanosPerSecond - ns};
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& v)
{
    if (v.seconds >= 0 || v.nanoseconds == 0) {
        if (v.seconds == std::numeric_limits<std::int64_t>::min())
            fatal("the time exceeds the range the core interface supports");
        w.putInt(v.seconds);
        w.putInt(v.nanoseconds);
        return;
    }
    // Adding 1 before negating keeps the smallest int64 in range. For (-2, 300,000,000), whole is
    // 1 and (-1, 700,000,000) goes out, the inverse of read.
    std::int64_t whole = -(v.seconds + 1);
    // Between -1 s and the epoch: (0, ns) would read back after the epoch.
    w.putInt<std::int64_t>(whole == 0 ? -1 : -whole);
    w.putInt<std::uint32_t>(whole == 0 ? 0 : kNanosPerSecond - v.nanoseconds);
}

void releaseBuffer(CoreBuffer buffer)
{
    if (buffer.data == nullptr)
        return;
    // Destructors such as the one in liftBuffer call this, possibly while another exception is in
    // flight, so a failed free has to stop the process rather than throw.
    callOrStop("releasing a core buffer", [&] {
        makeCoreCall([&](CoreCallStatus* status) { coreExports().ffi_tavelin_ffi_corebuffer_free(buffer, status); },
                     nullptr);
    });
}

std::string liftText(CoreBuffer buffer)
{
    auto bytes = bytesOf(buffer);
    // The repaired copy has to be complete before the release, since `bytes` views the core's
    // memory.
    std::string text = repairUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    releaseBuffer(buffer);
    return text;
}

CoreBuffer bufferFromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        fatal("a value is too long for the core interface");
    BorrowedBytes borrowed{static_cast<std::int32_t>(bytes.size()), bytes.data()};
    return callOrStop("copying into a core buffer", [&] {
        return makeCoreCall(
            [&](CoreCallStatus* status) {
                return coreExports().ffi_tavelin_ffi_corebuffer_from_bytes(borrowed, status);
            },
            nullptr);
    });
}

CoreBuffer lowerText(std::string_view text)
{
    return bufferFromBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

const CoreExports& coreExports()
{
    return exportTable();
}

void replaceCoreExportsForTesting(const CoreExports& exports)
{
    // The flag is set before the first export is read, so one check cannot mix two tables. The
    // assignment below takes no lock and belongs before other threads make calls.
    if (g_checkStarted.load())
        fatal("the core's exports were replaced after the first call");
    exportTable() = exports;
}

void ensureTavelinFfiInitialized()
{
    // Every call passes here, several times: after a good check, one load.
    static std::atomic<bool> passed{false};
    if (passed.load(std::memory_order_acquire))
        return;
    static std::once_flag once;
    static LoadCheck outcome = LoadCheck::ok;
    // Concurrent first callers block here until the check is done and then all read the same
    // outcome.
    std::call_once(once, [] {
        g_checkStarted.store(true);
        outcome = runLoadCheck(exportTable());
    });
    switch (outcome) {
    case LoadCheck::ok:
        // Pairs with the acquire load above: a thread that sees true also sees the finished check
        // and its registrations.
        passed.store(true, std::memory_order_release);
        return;
    case LoadCheck::contractVersionMismatch:
        fatal("the contract versions of the core interface's two sides differ; clean and rebuild the project");
    case LoadCheck::checksumMismatch:
        fatal("the checksums of the core interface's two sides differ; clean and rebuild the project");
    }
}

void checkCallStatus(CoreCallStatus& status, ErrorLifter lifter)
{
    switch (status.code) {
    case 0:
        return;
    case 1:
        // liftAndThrow does not return, and its liftBuffer releases the buffer. The release below
        // is therefore for the null lifter; a lifter that returned would cause a second one.
        if (lifter != nullptr)
            lifter(status.errorBuf);
        releaseBuffer(status.errorBuf);
        throw BindingError(BindingError::Case::unexpectedCallError);
    case 2: {
        // Length 0 does not imply null data, so the buffer is still released.
        if (status.errorBuf.len == 0) {
            releaseBuffer(status.errorBuf);
            throw BindingError(BindingError::Case::corePanic, "the core failed without a message");
        }
        throw BindingError(BindingError::Case::corePanic, liftText(status.errorBuf));
    }
    case 3:
        fatal("Cancellation not supported yet");
    default:
        throw BindingError(BindingError::Case::unexpectedCallStatusCode);
    }
}

void setEntryError(CoreCallStatus* status, CoreBuffer error)
{
    status->code = 1;
    status->errorBuf = error;
}

void setEntryFailure(CoreCallStatus* status, std::exception_ptr error)
{
    std::string description = "an unknown error";
    try {
        // Rethrowing lets the catch clauses sort the error by type. BindingError must come first
        // because it derives from std::exception; its case name is sent, not its description.
        std::rethrow_exception(error);
    } catch (const BindingError& e) {
        description = e.caseName();
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
    }
    status->code = 2;
    status->errorBuf = lowerText(description);
}

std::string describeField(const std::string& v)
{
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace tavelin::bindings
