// The connection handler: one request of a conversation, from the framed
// request to the framed reply.
#pragma once

#include <functional>
#include <string>

#include "core/RequestWorker.h"
#include "server/wire/WebUtility.h"

namespace orvex {

// What differs between the hosts.
struct TConnectionHost {
    // Runs before the request is read: the service host creates its worker
    // here. A failure escapes the handler and closes the connection.
    std::function<void()> beforeRead;
    // The worker, or null while the host has none: the request is then
    // answered "ERROR: <message>".
    std::function<IRequestWorker*()> worker;
    // Answers "QUIT" before the connection closes; nothing by default. What
    // it writes is flushed.
    std::function<void(TLineWriter&)> quit;
    // Called right after a request other than "QUIT" is read; what it gives
    // is handed back to `replied`.
    std::function<std::string(const std::string& request)> noteRequest;
    // Called when the reply to a non-empty request was written, with the
    // note and the seconds from handing the request to the worker until the
    // reply was written. Not called when that failed.
    std::function<void(const std::string& note, double seconds)> replied;
};

// Serves one request. Returns false when the client said "QUIT". Failures
// while reading (closed connection, over-long line, bad escape) escape and
// close the connection; failures after that are answered "ERROR: <message>".
// The request's bytes count against the pending budget until its reply has
// been written. Each request read whole (but "QUIT" and empty ones) is
// counted in the metrics under the command the worker names, with its
// outcome and seconds.
bool HandleConnectionRequest(TLineReader& reader, TLineWriter& writer, const TConnectionHost& host);

}  // namespace orvex
