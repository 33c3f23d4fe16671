#include "Connection.h"

#include <exception>

#include "Server.h"

namespace orvex {
namespace {

// "QUIT" in any letter case, exactly four letters.
bool IsQuit(const std::string& request) {
    static constexpr std::string_view kQuit = "QUIT";
    if (request.size() != kQuit.size()) return false;
    for (std::size_t i = 0; i < kQuit.size(); ++i) {
        const char c = request[i];
        if ((c >= 'a' && c <= 'z' ? c - 32 : c) != kQuit[i]) return false;
    }
    return true;
}

}  // namespace

bool HandleConnectionRequest(TLineReader& reader, TLineWriter& writer, const TConnectionHost& host) {
    TServer& worker = host.worker();
    const std::string request = TUtility::ReadRequest(reader);
    if (IsQuit(request)) {
        if (host.quit) host.quit(writer);
        return false;
    }
    try {
        if (request.empty()) {
            writer.WriteLine({});
            writer.Flush();
        } else {
            TUtility::WriteResponse(writer, worker.ProcessRequest(request));
        }
    } catch (const std::exception& e) {
        // If even this reply cannot be written, the failure closes the connection.
        TUtility::WriteResponse(writer, std::string("ERROR: ") + e.what());
    }
    return true;
}

}  // namespace orvex
