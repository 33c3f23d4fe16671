/*
 * Turns listen and allow-list settings into checked values, opens the listening socket, and tests
 * whether a client address falls inside a network. Malformed text is thrown as an Error that names
 * its setting and quotes the item. OpenListener works in the fixed order open, options, bind,
 * listen, passing one error code along so that a failed step skips those up to the bind. Holds
 * runs later, on the raw bytes of each peer, against the networks AllowFromEnvironment built.
 */
#include "server/wire/ListenSocket.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>
#include <system_error>

#include "core/ExceptionUtils.h"
#include "core/Settings.h"

namespace orvex {
namespace {

using asio::ip::tcp;

asio::ip::address ParseAddress(const std::string& text, const char* source) {
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) throw Error(std::string(source) + ": \"" + text + "\" is not an IPv4 or IPv6 address");
    return address;
}

// SO_REUSEADDR as before, and SO_REUSEPORT when the port is shared. Both must
// be set before the bind.
void SetReuse(tcp::acceptor& acceptor, bool sharePort, asio::error_code& ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec || !sharePort) return;
    const int yes = 1;
    // The raw call reports through errno, which is copied into ec so that callers check one error
    // for both options.
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0)
        ec = asio::error_code(errno, asio::system_category());
}

std::string BindFailure(std::uint16_t port, const std::string& address, const asio::error_code& ec) {
    return "Could not bind socket. Port " + std::to_string(port) + (address.empty() ? "" : " on " + address) + ": " +
           ec.message();
}

}  // namespace

// The caller passes 16 bytes when addressV6 is true and 4 otherwise, in network order.
bool TNetwork::Holds(const unsigned char* address, bool addressV6) const {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 client of the dual-stack socket is that IPv4 client, as on an
    // IPv4 socket: only IPv4 networks hold it.
    if (addressV6 && std::equal(kMapped, kMapped + 12, address)) {
        address += 12;
        addressV6 = false;
    }
    if (addressV6 != v6) return false;
    for (unsigned bit = 0; bit < prefix; bit += 8) {
        const unsigned bits = std::min(8u, prefix - bit);
        const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
        if ((address[bit / 8] & mask) != (bytes[bit / 8] & mask)) return false;
    }
    return true;
}

std::vector<std::string> ListenAddressesFromEnvironment() {
    std::vector<std::string> addresses = ListSetting("ORVEX_LISTEN_ADDRESS");
    // The parsed result is dropped: this only makes a bad address fail here, and the text itself
    // is returned for OpenListener to parse again.
    for (const std::string& address : addresses) ParseAddress(address, "ORVEX_LISTEN_ADDRESS");
    return addresses;
}

std::vector<TNetwork> AllowFromEnvironment() {
    std::vector<TNetwork> networks;
    for (const std::string& item : ListSetting("ORVEX_ALLOW_FROM")) {
        const auto refuse = [&item] {
            return Error("ORVEX_ALLOW_FROM: \"" + item + "\" is not a network (an address, or address/prefix length)");
        };
        const std::size_t slash = item.find('/');
        asio::error_code ec;
        const asio::ip::address address = asio::ip::make_address(item.substr(0, slash), ec);
        if (ec) throw refuse();
        TNetwork network;
        network.v6 = address.is_v6();
        const unsigned width = network.v6 ? 128 : 32;
        // Without a slash the item is a single host: all 32 or 128 bits must match.
        network.prefix = width;
        if (slash != std::string::npos) {
            const std::string length = item.substr(slash + 1);
            unsigned prefix = 0;
            const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), prefix);
            // from_chars stops at the first non-digit, so the end check is what refuses "8x". An
            // IPv4 "/33" parses but exceeds the width, while "/0" is accepted.
            if (length.empty() || error != std::errc() || end != length.data() + length.size() || prefix > width)
                throw refuse();
            network.prefix = prefix;
        }
        if (network.v6) {
            const auto bytes = address.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
        } else {
            // Fills only the first 4 bytes; Holds reads no further, as an IPv4 prefix is at most
            // 32.
            const auto bytes = address.to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
        }
        networks.push_back(network);
    }
    return networks;
}

void OpenListener(tcp::acceptor& acceptor, std::uint16_t port, const std::string& address, bool sharePort) {
    asio::error_code ec;
    if (!address.empty()) {
        const tcp::endpoint endpoint(ParseAddress(address, "Listen address"), port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) SetReuse(acceptor, sharePort, ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (ec) throw Error(BindFailure(port, address, ec));
    } else {
        // One IPv6 socket that also takes IPv4 connections; IPv4 alone where
        // the system has no IPv6.
        acceptor.open(tcp::v6(), ec);
        if (!ec) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
            SetReuse(acceptor, sharePort, ec);
            if (!ec) acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
            // Only a lack of IPv6 falls through to the IPv4 attempt. Other bind errors, such as a
            // port in use, are thrown here.
            if (ec && ec != asio::error::address_family_not_supported && ec != std::errc::address_not_available)
                throw Error(BindFailure(port, address, ec));
        }
        if (ec) {
            // The failed bind leaves the IPv6 socket open, and opening an acceptor that is already
            // open is an error.
            acceptor.close();
            acceptor.open(tcp::v4(), ec);
            if (!ec) SetReuse(acceptor, sharePort, ec);
            if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
            if (ec) throw Error(BindFailure(port, address, ec));
        }
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("Could not listen on port " + std::to_string(port) + ": " + ec.message());
}

}  // namespace orvex
