// A TServer on a configuration of the test's own, with the scripted control
// object registered under the control ProgID.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ScriptedControl.h"
#include "TempDir.h"
#include "server/registry/Registry.h"
#include "server/worker/Server.h"

namespace orvex::testing {

class ServerFixture : public ::testing::Test {
protected:
    // Writes the configuration and starts a server on it.
    void Start(const std::string& config) {
        dir_.Write(TDbRegistry::kConfigFileName, config);
        // Every failure is logged: the tests read each one's message.
        server_ = std::make_unique<TServer>(dir_.File(TDbRegistry::kConfigFileName), dir_.File("server.log"),
                                            TLogBudget{std::size_t{1} << 30, std::size_t{1} << 30});
    }
    std::string Request(const std::string& text) { return server_->ProcessRequest(text).text; }
    std::string LogText() const { return dir_.Read("server.log"); }
    // The message of the last failed request in the log (windows-1251), or
    // empty when there is none.
    std::string LastLogMessage() const {
        const std::string log = LogText();
        const std::size_t end = log.rfind(" (request: ");
        if (end == std::string::npos) return {};
        const std::size_t start = log.rfind("error   ", end);
        return log.substr(start + 8, end - start - 8);
    }

    static std::string Reply(const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + body;
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    ScopedScriptedControl registration_{script_};
    TempDir dir_;
    std::unique_ptr<TServer> server_;
};

}  // namespace orvex::testing
