// What answers requests: the server's request worker, or a test's. The
// framing and the connections know only this, never the commands behind it.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

class IRequestWorker {
public:
    virtual ~IRequestWorker() = default;
    // For connection threads: the reply to a non-empty request text, empty
    // when the request failed. Never fails for a bad request.
    virtual std::string ProcessRequest(const std::string& request) = 0;
    // The same, also setting `command` to the name the request is counted
    // under: one of a few names fixed by the worker (never the client's
    // text as such), which last as long as the worker. By default none.
    virtual std::string Answer(const std::string& request, std::string_view& command) {
        command = {};
        return ProcessRequest(request);
    }
};

}  // namespace orvex
