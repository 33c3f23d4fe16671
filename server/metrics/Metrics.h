// The service's counts and figures, and their text for a scraper.
//
// Everything here is safe from any thread and cheap: counters are atomics,
// and what is keyed by a name (a command, a database) sits behind a short
// lock that rendering holds only while it copies numbers. Nothing here asks
// anything of the request worker: the worker publishes its figures when they
// change (the search caches when one loads or grows).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/ExceptionUtils.h"

namespace orvex::metrics {

// What became of a request read whole: its reply was written and was not
// empty (answered), was empty or "ERROR: ..." (failed), or could not be
// written because the connection ended first (dropped).
enum class TOutcome { kAnswered, kFailed, kDropped };

// Why the server closed a connection itself, for one of its bounds.
enum class TDrop {
    kReadTimeout,        // a request did not come whole within the read time-out
    kIdleTimeout,        // no request began within the idle time-out
    kWriteTimeout,       // a reply was not taken whole within the read time-out
    kPendingBudget,      // the request would pass the pending budget
    kRequestTooLong,     // the request passed the request size bound
    kLineTooLong,        // a line passed the longest line
    kClosedLongestIdle,  // the longest idle connection, closed to make room for a new one
};
inline constexpr std::size_t kDropCount = 7;

// A failure that ends a connection for one of the server's bounds: the
// connection's thread counts it when it ends the connection, so that one
// connection is counted once however many writes fail after the first.
class TDropError : public Error {
public:
    TDropError(TDrop drop, const char* message) : Error(message), drop_(drop) {}
    TDrop Drop() const { return drop_; }

private:
    TDrop drop_;
};

// The longest label value kept: a longer name is cut.
inline constexpr std::size_t kMaxLabelBytes = 64;
// Command series kept; requests of further names are counted under "other".
inline constexpr std::size_t kMaxCommands = 32;
// Databases whose search caches are kept; further ones are not shown.
inline constexpr std::size_t kMaxDatabases = 256;

// A request read whole and what became of it, with the seconds from handing
// it to the worker until its reply was written (or writing it failed).
// `command` is the name the worker counted it under; an empty one counts as
// "unknown".
void CountRequest(std::string_view command, TOutcome outcome, double seconds);

// A connection accepted and served, and its end.
void ConnectionOpened();
void ConnectionClosed();
// A connection closed at once because every place was taken by a request under way.
void CountRefused();
// A connection closed at once because its client's address is not allowed.
void CountNotAllowed();
// A connection the server closed for a bound.
void CountDrop(TDrop drop);

// The search cache of a database after its load (objects, bytes held, the
// seconds the load took) or after it grew (loadSeconds < 0 keeps the last).
void PublishSearchCache(std::string_view database, std::size_t objects, std::size_t bytes, double loadSeconds);

// The log was told to open its file anew (SIGHUP).
void CountLogReopen();

// Everything, in the Prometheus text exposition format 0.0.4.
std::string Render();

}  // namespace orvex::metrics
