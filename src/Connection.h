// The connection handler: one request of a conversation, from the framed
// request to the framed reply.
#pragma once

#include <functional>

#include "WebUtility.h"

namespace orvex {

class TServer;

// What differs between the hosts.
struct TConnectionHost {
    // The worker; the service host creates it on first use. A failure here
    // escapes the handler and closes the connection.
    std::function<TServer&()> worker;
    // Answers "QUIT" before the connection closes; nothing by default.
    std::function<void(TLineWriter&)> quit;
};

// Serves one request. Returns false when the client said "QUIT". Failures
// while reading (closed connection, over-long line, bad escape) escape and
// close the connection; failures after that are answered "ERROR: <message>".
bool HandleConnectionRequest(TLineReader& reader, TLineWriter& writer, const TConnectionHost& host);

}  // namespace orvex
