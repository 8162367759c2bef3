/*
 * Checks the address rules against hand-written interface lists, so the results do not depend on
 * the machine's network. A shared list with loopback, a LAN address and a Tailscale pair serves
 * most cases, and small lists cover split pairs, block edges and ordering. Only the last test asks
 * the real system for its interfaces.
 */
#include "core/sync/address.h"

#include <gtest/gtest.h>

namespace tavelin::sync {
namespace {

using boost::asio::ip::make_address;

// Entry order is kept, which the tests of the first match rely on. A mistyped address makes
// make_address throw.
InterfaceList list(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    InterfaceList out;
    for (const auto& [name, ip] : entries)
        out.emplace_back(name, make_address(ip));
    return out;
}

// Built during static initialisation and never changed. The two tailscale0 entries form the pair
// that makes either address count.
const InterfaceList tailscale = list({{"lo", "127.0.0.1"},
                                      {"lo", "::1"},
                                      {"eth0", "192.168.1.20"},
                                      {"tailscale0", "100.101.102.103"},
                                      {"tailscale0", "fd7a:115c:a1e0::1"}});

TEST(IsTailscaleAmong, Table)
{
    // An address in the IPv4 block with no IPv6 partner, as a carrier's shared network may hand
    // out.
    const InterfaceList cgnat_only = list({{"wwan0", "100.64.0.1"}});
    // Both blocks are present but on different interfaces, so the pair must not be put together
    // across names.
    const InterfaceList split = list({{"a", "100.64.0.1"}, {"b", "fd7a:115c:a1e0::1"}});
    struct Case {
        const char* ip;
        const InterfaceList* interfaces;
        bool tailscale;
    };
    const InterfaceList empty;
    // The mapped IPv6 form is expected to fail although its IPv4 part is listed: it is not
    // unwrapped before the block tests.
    const Case cases[] = {
        {"100.101.102.103", &tailscale, true},  {"fd7a:115c:a1e0::1", &tailscale, true},
        {"192.168.1.20", &tailscale, false},    {"127.0.0.1", &tailscale, false},
        {"100.101.102.104", &tailscale, false},  // in the block, on no interface
        {"100.64.0.1", &cgnat_only, false},     {"100.64.0.1", &split, false},
        {"100.101.102.103", &empty, false},     {"::ffff:100.101.102.103", &tailscale, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_tailscale_among(make_address(c.ip), *c.interfaces), c.tailscale) << c.ip;
    // The block's edges.
    const InterfaceList edges = list({{"t", "100.128.0.1"}, {"t", "100.63.255.255"}, {"t", "fd7a:115c:a1e0::2"}});
    // These two lie just above and just below the range of 64 to 127 in the second byte.
    EXPECT_FALSE(is_tailscale_among(make_address("100.128.0.1"), edges));
    EXPECT_FALSE(is_tailscale_among(make_address("100.63.255.255"), edges));
    // This address is in its block, but its interface has no IPv4 address inside the other block,
    // so the pair is incomplete.
    EXPECT_FALSE(is_tailscale_among(make_address("fd7a:115c:a1e0::2"), edges));
}

TEST(BindAddressAmong, Table)
{
    EXPECT_EQ(bind_address_among(8787, tailscale),
              boost::asio::ip::tcp::endpoint(make_address("100.101.102.103"), 8787));
    EXPECT_EQ(bind_address_among(0, list({{"wwan0", "100.64.0.1"}})).address(), make_address("127.0.0.1"));
    EXPECT_EQ(bind_address_among(0, {}).address(), make_address("127.0.0.1"));
    const InterfaceList two = list(
        {{"ts1", "fd7a:115c:a1e0::5"}, {"ts2", "100.70.0.2"}, {"ts2", "fd7a:115c:a1e0::2"}, {"ts1", "100.70.0.1"}});
    EXPECT_EQ(bind_address_among(1, two).address(), make_address("100.70.0.2"));
}

TEST(ListenAddress, Table)
{
    // Must equal the ending that listen_address builds, character for character, since whole
    // messages are compared.
    const std::string refused =
        " is neither this computer's loopback nor its Tailscale address; the sync server only listens on those";
    struct Case {
        const char* text;
        std::string address;  // the endpoint's address, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {"", "100.101.102.103", true},
        {" \t", "100.101.102.103", true},
        {"  127.0.0.1 ", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.2", true},
        {"::1", "::1", true},
        {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1", true},
        {"localhost", "localhost is not an IP address", false},
        {"0.0.0.0", "0.0.0.0" + refused, false},
        {"::", "::" + refused, false},
        {"192.168.1.20", "192.168.1.20" + refused, false},
        {"100.101.102.104", "100.101.102.104" + refused, false},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1" + refused, false},
    };
    for (const auto& c : cases) {
        auto chosen = listen_address(c.text, 8787, tailscale);
        // Stops the test on a mismatch, so neither the value nor the error is read from a result
        // that does not hold it.
        ASSERT_EQ(chosen.has_value(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(*chosen, boost::asio::ip::tcp::endpoint(make_address(c.address), 8787)) << c.text;
        else
            EXPECT_EQ(chosen.error(), c.address);
    }
    // Reading the result unchecked is fine here, because a blank text gives an endpoint even for
    // an empty list.
    EXPECT_EQ(listen_address(" ", 0, {})->address(), make_address("127.0.0.1"));
}

TEST(LocalInterfaces, ListsLoopback)
{
    auto interfaces = local_interfaces();
    bool loopback = false;
    // Looks for the address under any name, as the loopback interface is named differently between
    // systems.
    for (const auto& [name, ip] : interfaces)
        loopback = loopback || ip == make_address("127.0.0.1");
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace tavelin::sync
