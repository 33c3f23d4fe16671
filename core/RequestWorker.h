// What answers requests: the server's request worker, or a test's. The
// framing and the connections know only this, never the commands behind it.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// A request's reply and the name it is counted under.
struct WorkerReply {
    std::string text;  // empty when the request failed
    // One of a few names fixed by the worker (never the client's text as
    // such), which last as long as the worker; empty where it names none.
    std::string_view command;
};

class IRequestWorker {
public:
    virtual ~IRequestWorker() = default;
    // For connection threads: the reply to a non-empty request text. Never
    // fails for a bad request.
    virtual WorkerReply ProcessRequest(const std::string& request) = 0;
};

}  // namespace orvex
