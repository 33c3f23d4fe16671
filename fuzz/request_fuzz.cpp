// Whole requests: the text a connection hands over once it has unescaped
// the lines (windows-1251 XML) goes through the server's request worker into
// the real map engine, on the demo town made at start. The reply is empty
// (the request failed, and the log says why) or a <Response> document that
// our own parser reads. libFuzzer's -timeout and -rss_limit_mb make a
// request that holds the worker or swells the process a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Town.h"
#include "core/Xml.h"
#include "engine/control/Engine.h"
#include "server/worker/Server.h"

namespace {

orvex::TServer* gServer = nullptr;

void StopServer() {
    delete gServer;
    gServer = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const orvex::fuzz::Town& town = orvex::fuzz::DemoTown();
    // The engine linked in, so that its code is instrumented as the server's is.
    orvex::automation::RegisterControlFactory(orvex::automation::kControlProgId, [] {
        return orvex::automation::Ptr<orvex::automation::IControl>(orvex::engine::NewControl());
    });
    gServer = new orvex::TServer(town.config, town.log);
    std::atexit(StopServer);  // before the folder goes: handlers run in reverse
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;  // connections never hand over an empty request
    const std::string reply = gServer->ProcessRequest(std::string(reinterpret_cast<const char*>(data), size)).text;
    if (!reply.empty()) {
        orvex::XmlDocument document;
        try {
            document.Parse(reply);
        } catch (const std::exception&) {
            std::abort();  // the server wrote a reply that it cannot read itself
        }
        const orvex::XmlNode* root = document.DocumentElement();
        if (root == nullptr || root->Name() != "Response") std::abort();
    }
    // Now and then: the worker still answers, whatever came before; failed
    // requests are logged, so the log is emptied, lest millions of runs fill
    // the disk.
    static unsigned runs = 0;
    if (++runs % 256 == 0 &&
        gServer->ProcessRequest("<GetDbNames/>").text.find("<DbName>demo</DbName>") == std::string::npos)
        std::abort();
    if (runs % 4096 == 0) (void)::truncate(orvex::fuzz::DemoTown().log.c_str(), 0);
    return 0;
}
