#pragma once
// Where the phone server may listen: loopback, or this computer's address in
// the Tailscale network, recognised by an interface that carries both a
// 100.64.0.0/10 and an fd7a:115c:a1e0::/48 address. Any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

namespace tavelin::sync {

// (interface name, address) for every address of every interface, IPv4 and
// IPv6, in the system's order; empty when the system cannot list them.
using InterfaceList = std::vector<std::pair<std::string, boost::asio::ip::address>>;

[[nodiscard]] InterfaceList local_interfaces();

[[nodiscard]] bool is_tailscale_among(const boost::asio::ip::address& ip, const InterfaceList& interfaces);
[[nodiscard]] bool is_tailscale(const boost::asio::ip::address& ip);

// The first IPv4 Tailscale address of the list, else 127.0.0.1; with `port`.
[[nodiscard]] boost::asio::ip::tcp::endpoint bind_address_among(std::uint16_t port, const InterfaceList& interfaces);
[[nodiscard]] boost::asio::ip::tcp::endpoint bind_address(std::uint16_t port);

// The address to listen on for a bind text: blank (after trimming white
// space) is the default above; otherwise an IP address that is loopback or
// this computer's Tailscale address. Else the refusal's text.
[[nodiscard]] tl::expected<boost::asio::ip::tcp::endpoint, std::string> listen_address(std::string_view bind_text,
                                                                                       std::uint16_t port,
                                                                                       const InterfaceList& interfaces);

}  // namespace tavelin::sync
