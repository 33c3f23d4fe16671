#include "engine/control/Connector.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/access/PgConnect.h"

namespace orvex::engine {
namespace {

using Clock = std::chrono::steady_clock;

// One connection being made; the thread that makes it fills it in.
struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::shared_ptr<Session> session;  // when it was made
    std::string failure;               // when it was not
    Clock::time_point started = Clock::now();
    Clock::time_point finishedAt;
};

std::string Seconds(Clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(duration).count());
    return text;
}

class Connector {
public:
    std::shared_ptr<Session> Open(const ConnectionSettings& settings, bool afterLoss) {
        const std::string key = Key(settings);
        std::shared_ptr<Attempt> attempt;
        {
            const std::lock_guard lock(mutex_);
            DropUntaken();
            Entry& entry = entries_[key];
            const Clock::time_point now = Clock::now();
            if (now < entry.retryAt)
                throw std::runtime_error(entry.failure + " (tried again in " + Seconds(entry.retryAt - now) + " s)");
            if (!entry.attempt) entry.attempt = Start(settings, afterLoss);
            attempt = entry.attempt;
        }
        {
            // The wait runs from the attempt's start: once it has passed, a
            // request fails at once while the attempt goes on, rather than
            // each waiting its own wait in turn.
            std::unique_lock lock(attempt->mutex);
            const auto until = attempt->started + std::chrono::milliseconds(PgOpenWaitMs());
            if (!attempt->finished.wait_until(lock, until, [&] { return attempt->done; }))
                throw std::runtime_error("The database server has not answered yet: the connection to " +
                                         settings.spatialServer + "/" + settings.spatialDbId + " is being made (for " +
                                         Seconds(Clock::now() - attempt->started) + " s)");
        }
        const std::lock_guard lock(mutex_);
        Entry& entry = entries_[key];
        if (entry.attempt == attempt) entry.attempt.reset();
        if (attempt->session) {
            entry.backOff = {};
            entry.retryAt = {};
            entry.failure.clear();
            return attempt->session;
        }
        BackOff(entry, entry.backOff, attempt->failure);
        throw std::runtime_error(attempt->failure);
    }

    void Failed(const ConnectionSettings& settings, const std::string& failure) {
        const std::lock_guard lock(mutex_);
        Entry& entry = entries_[Key(settings)];
        if (entry.attempt) return;
        // A connection made anew says nothing of the reads: a read that
        // fails slowly again soon after the last back-off doubles it, though
        // opening succeeded in between (a table locked for minutes).
        const Clock::time_point now = Clock::now();
        if (now - entry.slowAt > entry.slowBackOff * 2 + Clock::duration(kFirstBackOff)) entry.slowBackOff = {};
        entry.slowAt = now;
        BackOff(entry, entry.slowBackOff, failure);
        // The database answers: the session that replaces the one whose reads
        // failed is made meanwhile, so that the request after the back-off
        // waits for its read alone.
        entry.attempt = Start(settings, false);
    }

private:
    struct Entry {
        std::shared_ptr<Attempt> attempt;  // a connection being made, or made and not yet taken
        std::string failure;               // why the last attempt failed
        Clock::time_point retryAt;         // no attempt before this
        Clock::duration backOff{};         // the last back-off of opening; zero after a success
        Clock::duration slowBackOff{};     // the last back-off of slow reads
        Clock::time_point slowAt;          // when the last slow read failed
    };

    // A session made for a request that no longer came (the configuration
    // changed, say) holds its connections until it is dropped here.
    void DropUntaken() {
        const Clock::time_point now = Clock::now();
        for (auto& [key, entry] : entries_) {
            if (!entry.attempt) continue;
            const std::lock_guard lock(entry.attempt->mutex);
            if (entry.attempt->done && now - entry.attempt->finishedAt > kUntakenLife) entry.attempt.reset();
        }
    }

    // Everything that tells one database (and logon) from another.
    static std::string Key(const ConnectionSettings& s) {
        std::string key;
        for (const std::string* part :
             {&s.spatialServer, &s.spatialDbId, &s.spatialLogonName, &s.spatialLogonPassword, &s.semDataLocation,
              &s.semDataLogonName, &s.semDataLogonPassword, &s.rastersLocation})
            key.append(*part).push_back('\0');
        return key + std::to_string(s.semDataLogonMode);
    }

    // Doubles the back-off (starts it at the first) and remembers the failure.
    static void BackOff(Entry& entry, Clock::duration& backOff, const std::string& failure) {
        backOff = backOff == Clock::duration{} ? Clock::duration(kFirstBackOff)
                                               : std::min<Clock::duration>(backOff * 2, kLastBackOff);
        entry.retryAt = Clock::now() + backOff;
        entry.failure = failure;
    }

    // The thread is left to end on its own: it holds what it fills in, and a
    // connection is bounded by the connect time-out.
    static std::shared_ptr<Attempt> Start(const ConnectionSettings& settings, bool afterLoss) {
        auto attempt = std::make_shared<Attempt>();
        std::thread([attempt, settings, afterLoss] {
            pthread_setname_np(pthread_self(), "orvex-connect");  // as top and ps show it
            std::shared_ptr<Session> session;
            std::string failure;
            try {
                session = std::make_shared<Session>(settings, afterLoss);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            const std::lock_guard lock(attempt->mutex);
            attempt->session = std::move(session);
            attempt->failure = std::move(failure);
            attempt->finishedAt = Clock::now();
            attempt->done = true;
            attempt->finished.notify_all();
        }).detach();
        return attempt;
    }

    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Never destroyed: a connection still being made at exit holds nothing of it.
Connector& TheConnector() {
    static Connector* connector = new Connector();
    return *connector;
}

}  // namespace

std::shared_ptr<Session> OpenPostgisSession(const ConnectionSettings& settings, bool afterLoss) {
    return TheConnector().Open(settings, afterLoss);
}

void NoteSlowFailure(const ConnectionSettings& settings, const std::string& failure) {
    TheConnector().Failed(settings, failure);
}

}  // namespace orvex::engine
