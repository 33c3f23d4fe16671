// A TServer on a configuration of the test's own, with the scripted control
// object registered under the control ProgID.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ScriptedControl.h"
#include "Server.h"
#include "TempDir.h"

namespace orvex::testing {

class ServerFixture : public ::testing::Test {
protected:
    // Writes the configuration and starts a server on it.
    void Start(const std::string& config) {
        dir_.Write("OrvexWebServer.Config", config);
        server_ = std::make_unique<TServer>(dir_.File("OrvexWebServer.Config"), dir_.File("server.log"));
    }
    std::string Request(const std::string& text) { return server_->ProcessRequest(text); }
    std::string LogText() const { return dir_.Read("server.log"); }

    static std::string Reply(const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + body;
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    ScopedScriptedControl registration_{script_};
    TempDir dir_;
    std::unique_ptr<TServer> server_;
};

}  // namespace orvex::testing
