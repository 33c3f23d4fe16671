// Opening the TCP server's listening socket (inside the wire library only:
// it speaks Asio).
#pragma once

#include <asio/ip/tcp.hpp>

#include "server/wire/ListenAddress.h"

namespace orvex {

// Opens, binds and listens: on the address given, or (empty) on one IPv6
// socket that also takes IPv4 connections (IPv4 alone where the system has
// no IPv6). Fails with "Could not bind socket. Port N[ on ADDRESS]: <reason>"
// or "Could not listen on port N: <reason>".
void OpenListener(asio::ip::tcp::acceptor& acceptor, std::uint16_t port, const std::string& address, bool sharePort);

}  // namespace orvex
