/*
 * Checks that a Secret's heap block holds only zeros by the time it is freed, and that appending,
 * taking, moving, cloning and comparing give the right contents. The release tests share three
 * atomics: a FreedBlock records an address and a size, before_free() inspects that block as it is
 * handed back, and the test then reads the verdict. One block can be watched at a time, so a
 * FreedBlock has to exist before the release it observes and outlive it.
 */
#include "core/base/secret.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/malloc_new_delete.h"

namespace {

std::atomic<const void*> watched_block{nullptr};
std::atomic<std::size_t> watched_size{0};
std::atomic<int> watched_state{0};  // 0 not freed yet, 1 freed zeroed, 2 freed with bytes left

}  // namespace

void tavelin::test::before_free(void* block) noexcept
{
    if (block != watched_block.load())
        return;
    const auto* bytes = static_cast<const unsigned char*>(block);
    const bool zeroed = std::all_of(bytes, bytes + watched_size.load(), [](unsigned char b) { return b == 0; });
    watched_state = zeroed ? 1 : 2;
    // Ends the watch at the first matching free, so a later allocation that reuses the address
    // cannot change the verdict.
    watched_block = nullptr;
}

namespace tavelin::base {
namespace {

// Watches one heap block until it is freed.
class FreedBlock {
public:
    FreedBlock(const void* block, std::size_t size)
    {
        // The address is stored last: before_free() tests it first, so a match finds the size and
        // the cleared state already in place.
        watched_state = 0;
        watched_size = size;
        watched_block = block;
    }
    // Drops a watch that never matched; otherwise a free after the test could still be taken for
    // the watched block.
    ~FreedBlock() { watched_block = nullptr; }

    bool freed() const { return watched_state != 0; }
    bool zeroed() const { return watched_state == 1; }
};

template <class T>
concept Printable = requires(std::ostream& out, const T& value)
{
    out << value;
};

static_assert(!Printable<Secret>, "a Secret must not be printable by accident");
static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
// Looks at implicit conversion alone, so the explicit view() call does not trip it.
static_assert(!std::is_convertible_v<Secret, std::string_view>);

// Long enough to live on the heap in any container.
constexpr std::string_view secret_text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(SecretTest, StorageIsWipedOnEveryRelease)
{
    struct Case {
        const char* name;
        std::function<void(std::optional<Secret>&)> release;
    };
    // Each entry must give up the original block in its own way. For the append, 64 + 4096 = 4160
    // bytes are needed, so the vector moves to a new block and frees the first.
    const Case cases[] = {
        {"destroyed", [](std::optional<Secret>& s) { s.reset(); }},
        {"cleared", [](std::optional<Secret>& s) { s->clear(); }},
        {"outgrown by append", [](std::optional<Secret>& s) { s->append(std::string(4096, 'x')); }},
        {"replaced by move assignment", [](std::optional<Secret>& s) { *s = Secret("other"); }},
        {"replaced by an empty secret", [](std::optional<Secret>& s) { *s = Secret(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Secret> secret(std::in_place, secret_text);
        // Declared after the secret and so destroyed before it: the watch is over when the loop
        // body releases whatever the secret still holds.
        const FreedBlock block(secret->view().data(), secret->size());
        c.release(secret);
        EXPECT_TRUE(block.freed());
        EXPECT_TRUE(block.zeroed());
    }
}

TEST(SecretTest, WatchSeesBytesThatAPlainVectorLeavesBehind)
{
    // The counter-check for the test above: without the wiping allocator the
    // bytes are still there when the block is freed.
    auto plain = std::make_unique<std::vector<char>>(secret_text.begin(), secret_text.end());
    // The watch is on the element buffer, not on the vector object, which reset() frees as a
    // separate block. The leftover text makes the state 2: freed, but not zeroed.
    const FreedBlock block(plain->data(), plain->size());
    plain.reset();
    EXPECT_TRUE(block.freed());
    EXPECT_FALSE(block.zeroed());
}

TEST(SecretTest, AppendKeepsEarlierBytes)
{
    Secret secret("abc");
    secret.append("def");
    // Growing from 6 to 1006 bytes forces a new buffer, so the earlier bytes must be carried over
    // before the old one is wiped.
    secret.append(std::string(1000, 'g'));
    EXPECT_EQ(secret.view(), "abcdef" + std::string(1000, 'g'));
}

TEST(SecretTest, TakeWipesTheWholeCapacityOfTheSource)
{
    struct Case {
        const char* name;
        std::string source;
    };
    const Case cases[] = {
        {"small enough for the string's own buffer", "short"},
        {"on the heap", std::string(secret_text)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // take() empties its argument, so it works on a copy and c.source stays available for
        // comparison.
        std::string source = c.source;
        const Secret secret = Secret::take(source);
        EXPECT_EQ(secret.view(), c.source);
        EXPECT_TRUE(source.empty());
        const std::string_view storage(source.data(), source.capacity());
        EXPECT_EQ(storage.find_first_not_of('\0'), std::string_view::npos);
    }
}

TEST(SecretTest, WipeReachesBytesPastTheCurrentSize)
{
    std::string text(secret_text);
    text.resize(3);  // the rest of the earlier value is still in the buffer
    wipe(text);
    EXPECT_TRUE(text.empty());
    const std::string_view storage(text.data(), text.capacity());
    // A capacity of at least 64 shows that the long value's buffer is still the one being
    // searched, not a smaller replacement.
    EXPECT_GE(storage.size(), secret_text.size());
    EXPECT_EQ(storage.find_first_not_of('\0'), std::string_view::npos);
}

TEST(SecretTest, MovedFromIsEmpty)
{
    Secret source(secret_text);
    Secret moved(std::move(source));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.view(), secret_text);

    Secret target("old");
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.view(), secret_text);
}

TEST(SecretTest, CloneIsIndependent)
{
    Secret original(secret_text);
    const Secret copy = original.clone();
    // Clearing wipes the original's storage, so a clone that shared it would lose its text here.
    original.clear();
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(copy.view(), secret_text);
    EXPECT_NE(copy.view().data(), original.view().data());
}

TEST(SecretTest, ConstantTimeEquals)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literals with a NUL inside. Built from a plain
    // pointer, "a\0b" and "a\0c" would both shrink to "a" and compare equal.
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    constexpr Case cases[] = {
        {.a = "secret", .b = "secret", .equal = true},
        {.a = "", .b = "", .equal = true},
        {.a = "secret", .b = "Secret", .equal = false},   // first byte
        {.a = "secret", .b = "secreT", .equal = false},   // last byte
        {.a = "secret", .b = "secre", .equal = false},    // a prefix
        {.a = "secret", .b = "secrets", .equal = false},  // an extension
        {.a = "", .b = "x", .equal = false},
        {.a = "a\0b"sv, .b = "a\0c"sv, .equal = false},  // past an embedded NUL
        {.a = "a\0b"sv, .b = "a\0b"sv, .equal = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal);
        EXPECT_EQ(Secret(c.a).equals(c.b), c.equal);
    }
}

}  // namespace
}  // namespace tavelin::base
