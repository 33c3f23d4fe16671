#include "server/wire/ListenSocket.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <cstdlib>
#include <system_error>

#include "core/ExceptionUtils.h"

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
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0)
        ec = asio::error_code(errno, asio::system_category());
}

std::string BindFailure(const TListenAddress& where, const asio::error_code& ec) {
    return "Could not bind socket. Port " + std::to_string(where.port) +
           (where.address.empty() ? "" : " on " + where.address) + ": " + ec.message();
}

}  // namespace

std::string ListenAddressFromEnvironment() {
    const char* text = std::getenv("ORVEX_LISTEN_ADDRESS");
    if (text == nullptr || *text == '\0') return {};
    ParseAddress(text, "ORVEX_LISTEN_ADDRESS");
    return text;
}

void OpenListener(tcp::acceptor& acceptor, const TListenAddress& where) {
    asio::error_code ec;
    if (!where.address.empty()) {
        const tcp::endpoint endpoint(ParseAddress(where.address, "Listen address"), where.port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) SetReuse(acceptor, where.sharePort, ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (ec) throw Error(BindFailure(where, ec));
    } else {
        // One IPv6 socket that also takes IPv4 connections; IPv4 alone where
        // the system has no IPv6.
        acceptor.open(tcp::v6(), ec);
        if (!ec) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
            SetReuse(acceptor, where.sharePort, ec);
            if (!ec) acceptor.bind(tcp::endpoint(tcp::v6(), where.port), ec);
            if (ec && ec != asio::error::address_family_not_supported && ec != std::errc::address_not_available)
                throw Error(BindFailure(where, ec));
        }
        if (ec) {
            acceptor.close();
            acceptor.open(tcp::v4(), ec);
            if (!ec) SetReuse(acceptor, where.sharePort, ec);
            if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), where.port), ec);
            if (ec) throw Error(BindFailure(where, ec));
        }
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("Could not listen on port " + std::to_string(where.port) + ": " + ec.message());
}

}  // namespace orvex
