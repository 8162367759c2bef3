/*
 * Picks the address the sync server listens on and refuses ones outside loopback and this
 * computer's Tailscale network. The judging functions work on an interface list passed in, so they
 * give the same answer for the same list, while the short forms take a fresh list from the system
 * on each call. A bind text is trimmed, parsed and then held against that list; a blank one goes
 * to the default choice. No state is kept between calls.
 */
#include "core/sync/address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "core/base/text.h"

namespace tavelin::sync {

namespace {

using boost::asio::ip::address;

bool in_v4_block(const address& ip)
{
    // The family test must come first, because to_v4 throws on an IPv6 address.
    if (!ip.is_v4())
        return false;
    auto bytes = ip.to_v4().to_bytes();
    return bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127;
}

// A /48 prefix is exactly the first six bytes; the other ten are free.
bool in_v6_block(const address& ip)
{
    if (!ip.is_v6())
        return false;
    auto bytes = ip.to_v6().to_bytes();
    return bytes[0] == 0xfd && bytes[1] == 0x7a && bytes[2] == 0x11 && bytes[3] == 0x5c && bytes[4] == 0xa1 &&
           bytes[5] == 0xe0;
}

// Same family, same bytes; the IPv6 scope is not part of the address here.
bool same_address(const address& a, const address& b)
{
    if (a.is_v4() && b.is_v4())
        return a.to_v4() == b.to_v4();
    if (a.is_v6() && b.is_v6())
        return a.to_v6().to_bytes() == b.to_v6().to_bytes();
    return false;
}

}  // namespace

InterfaceList local_interfaces()
{
    InterfaceList list;
    ifaddrs* all = nullptr;
    // On failure the list stays empty, so the default bind address becomes 127.0.0.1.
    if (::getifaddrs(&all) != 0)
        return list;
    for (auto* entry = all; entry; entry = entry->ifa_next) {
        // The system may list an interface with no address, and its null pointer must not be read
        // below.
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            boost::asio::ip::address_v4::bytes_type bytes;
            // The system holds the address in network byte order, the order bytes_type expects, so
            // the bytes are copied without swapping.
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
            list.emplace_back(entry->ifa_name, boost::asio::ip::address_v4(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
            list.emplace_back(entry->ifa_name, boost::asio::ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(all);
    return list;
}

bool is_tailscale_among(const address& ip, const InterfaceList& interfaces)
{
    if (!in_v4_block(ip) && !in_v6_block(ip))
        return false;
    for (const auto& [name, listed] : interfaces) {
        if (!same_address(listed, ip))
            continue;
        bool v4 = false;
        bool v6 = false;
        // Scans the whole list again, since the entries of one interface need not be adjacent.
        for (const auto& [other_name, other] : interfaces) {
            if (other_name != name)
                continue;
            v4 = v4 || in_v4_block(other);
            v6 = v6 || in_v6_block(other);
        }
        if (v4 && v6)
            return true;
    }
    return false;
}

bool is_tailscale(const address& ip)
{
    return is_tailscale_among(ip, local_interfaces());
}

boost::asio::ip::tcp::endpoint bind_address_among(std::uint16_t port, const InterfaceList& interfaces)
{
    // List order decides between several matches, and IPv6 entries are passed over even when they
    // qualify.
    for (const auto& [name, ip] : interfaces)
        if (ip.is_v4() && is_tailscale_among(ip, interfaces))
            return {ip, port};
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port};
}

boost::asio::ip::tcp::endpoint bind_address(std::uint16_t port)
{
    return bind_address_among(port, local_interfaces());
}

tl::expected<boost::asio::ip::tcp::endpoint, std::string> listen_address(std::string_view bind_text, std::uint16_t port,
                                                                         const InterfaceList& interfaces)
{
    auto text = base::trim_white_space(bind_text);
    if (text.empty())
        return bind_address_among(port, interfaces);
    boost::system::error_code error;
    auto ip = boost::asio::ip::make_address(std::string(text), error);
    if (error)
        return tl::unexpected(std::string(text) + " is not an IP address");
    bool loopback = ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip == boost::asio::ip::address_v6::loopback();
    if (!loopback && !is_tailscale_among(ip, interfaces))
        return tl::unexpected(ip.to_string() +
                              " is neither this computer's loopback nor its Tailscale address; the sync server only "
                              "listens on those");
    return boost::asio::ip::tcp::endpoint(ip, port);
}

}  // namespace tavelin::sync
