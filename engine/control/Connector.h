// Opens the PostGIS databases. A network database may take its time to
// answer, or never answer: its connection is made on a thread of its own,
// which the caller waits for a short while only. A database that could not
// be opened, or whose reads failed slowly (a lock or statement time-out, a
// server that stopped answering), is answered at once with its failure until
// a back-off has passed, so that it holds no caller again and again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/data/Session.h"

namespace orvex::engine {

// How long a failure is answered from memory: the first time, then twice as
// long each time the next attempt fails too, up to the last.
inline constexpr std::chrono::milliseconds kFirstBackOff{1000}, kLastBackOff{60000};
// How long a connection made for requests that stopped coming is kept.
inline constexpr std::chrono::seconds kUntakenLife{60};

// An open session of the PostGIS database that the settings name. Fails with
// the reason when the connection failed, with the remembered failure while
// its back-off lasts, and with a note that the connection is still being
// made when it has not been made within the wait (ORVEX_PG_OPEN_WAIT_MS from
// the attempt's start, so that only the first calls wait); the next call
// takes it once it is made. afterLoss: the session replaces
// one whose connection was just lost.
std::shared_ptr<Session> OpenPostgisSession(const ConnectionSettings& settings, bool afterLoss);

// Reads of the database failed slowly: answer it with the failure until its
// back-off has passed, and make the session that replaces it meanwhile. The
// back-off doubles when reads fail slowly again soon after the last one
// ended, whether or not the database opened meanwhile.
void NoteSlowFailure(const ConnectionSettings& settings, const std::string& failure);

}  // namespace orvex::engine
