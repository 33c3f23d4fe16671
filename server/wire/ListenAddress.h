// Where the TCP server listens, and whether other processes may listen there
// too.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

struct TListenAddress {
    std::uint16_t port = 3065;  // 0 takes a free one
    // One local IPv4 or IPv6 address ("127.0.0.2", "::1"); empty: every local
    // address, IPv6 and IPv4.
    std::string address;
    // SO_REUSEPORT: other processes that ask for it too listen on the same
    // address and port, and the kernel spreads new connections over them.
    // The kernel lets only processes of the same user id join a port.
    bool sharePort = false;
};

// The address that ORVEX_LISTEN_ADDRESS names, empty when it is unset or
// empty. Fails, naming the variable, for a text that is no IP address.
std::string ListenAddressFromEnvironment();

}  // namespace orvex
