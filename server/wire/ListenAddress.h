// Where the TCP server listens, whether other processes may listen there
// too, and which clients it serves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// The port the service listens on and its clients ask, unless told otherwise.
inline constexpr std::uint16_t kServicePort = 3065;

// A network in CIDR form ("10.0.0.0/8", "::1/128"; an address alone is the
// one host).
struct TNetwork {
    std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
    bool v6 = false;
    unsigned prefix = 0;  // leading bits that count
    // Whether it holds the address (4 bytes for IPv4, 16 for IPv6; an IPv6
    // address that maps an IPv4 one is that IPv4 address, which only IPv4
    // networks hold).
    bool Holds(const unsigned char* address, bool addressV6) const;
};

struct TListenAddress {
    std::uint16_t port = kServicePort;  // 0 takes a free one
    // Local IPv4 or IPv6 addresses ("127.0.0.2", "::1"), a socket each, all
    // on the port; empty: every local address, IPv6 and IPv4.
    std::vector<std::string> addresses;
    // SO_REUSEPORT: other processes that ask for it too listen on the same
    // addresses and port, and the kernel spreads new connections over them.
    // The kernel lets only processes of the same user id join a port.
    bool sharePort = false;
    // The clients served: a connection from any other address is closed as
    // soon as it is taken, before a byte is read. Empty: every client.
    std::vector<TNetwork> allowFrom;
};

// The addresses that ORVEX_LISTEN_ADDRESS names (comma-separated, blanks
// around each ignored), none when it is unset or empty. Fails, naming the
// variable, for a text that is no IP address.
std::vector<std::string> ListenAddressesFromEnvironment();

// The networks that ORVEX_ALLOW_FROM names (comma-separated CIDR networks or
// addresses), none when it is unset or empty. Fails, naming the variable,
// for one that is not a network.
std::vector<TNetwork> AllowFromEnvironment();

}  // namespace orvex
