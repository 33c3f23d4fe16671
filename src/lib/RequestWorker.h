// What answers requests: the server's request worker, or a test's. The
// framing and the connections know only this, never the commands behind it.
#pragma once

#include <string>

namespace orvex {

class IRequestWorker {
public:
    virtual ~IRequestWorker() = default;
    // For connection threads: the reply to a non-empty request text, empty
    // when the request failed. Never fails for a bad request.
    virtual std::string ProcessRequest(const std::string& request) = 0;
};

}  // namespace orvex
