// The service's systemd units, made from their one template: the paths of an
// executable as unit lines take them, and the units the package ships
// (written by the build's orvex-service-units) as systemd itself reads them,
// with the manual page they name.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "FailureText.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "hosts/service/ServiceUnit.h"
#include "server/registry/Registry.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;

// The line of the unit that begins with key ("ExecStart="), or "<none>".
std::string UnitLine(const std::string& unit, const std::string& key) {
    const std::size_t at = unit.find("\n" + key);
    if (at == std::string::npos) return "<none>";
    return unit.substr(at + 1, unit.find('\n', at + 1) - at - 1);
}

// Every path goes into each unit as written, in quotes for ExecStart=, with
// "%" doubled so that systemd expands no specifier, and never read as the
// template's own markup.
TEST(ServiceUnitTest, PathsGoIntoEveryUnitAsWritten) {
    struct Case {
        const char* folder;
        const char* execStart;
        const char* workingDirectory;
    };
    const Case cases[] = {
        {"/usr/lib/orvex", R"(ExecStart="/usr/lib/orvex/OrvexWebServerService")", "WorkingDirectory=/usr/lib/orvex"},
        {"/srv/orvex 100%n", R"(ExecStart="/srv/orvex 100%%n/OrvexWebServerService")",
         "WorkingDirectory=/srv/orvex 100%%n"},
        {R"(/srv/"q" \b)", R"(ExecStart="/srv/\"q\" \\b/OrvexWebServerService")", R"(WorkingDirectory=/srv/"q" \b)"},
        {"/srv/@FOLDER@ {template:x} {package:y}",
         R"(ExecStart="/srv/@FOLDER@ {template:x} {package:y}/OrvexWebServerService")",
         "WorkingDirectory=/srv/@FOLDER@ {template:x} {package:y}"},
    };
    for (const Case& c : cases) {
        const std::string exe = std::string(c.folder) + "/OrvexWebServerService";
        for (const bool templ : {false, true}) {
            for (const bool packaged : {false, true}) {
                SCOPED_TRACE(std::string(c.folder) + (templ ? ", template" : "") + (packaged ? ", packaged" : ""));
                const std::string unit = service::UnitText(exe, templ, packaged);
                EXPECT_EQ(UnitLine(unit, "ExecStart="), c.execStart);
                EXPECT_EQ(UnitLine(unit, "WorkingDirectory="), c.workingDirectory);
                const std::string config = TDbRegistry::kConfigFileName;
                EXPECT_EQ(
                    UnitLine(unit, "LoadCredential="),
                    "LoadCredential=" + config + ":" + UnitLine(unit, "WorkingDirectory=").substr(17) + "/" + config);
            }
        }
    }
    EXPECT_EQ(testing::FailureText([] { service::UnitText("/srv/a\nb/OrvexWebServerService"); }),
              "A systemd unit cannot hold the path \"/srv/a\nb/OrvexWebServerService\" (it has control characters)");
}

// The units the package ships are the ones INSTALL writes, and name the
// manual page that the package installs: systemd accepts them, the page
// found where man looks.
TEST(ServiceUnitTest, ThePackagedUnitsAreTheInstalledOnesWithTheirManualPage) {
    testing::TempDir dir;
    fs::create_directories(dir.Path() / "lib/orvex");
    fs::create_directories(dir.Path() / "units");
    fs::create_directories(dir.Path() / "man/man8");
    const std::string exe = dir.File("lib/orvex/OrvexWebServerService");
    dir.Write("lib/orvex/OrvexWebServerService", "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    fs::copy_file(std::string(ORVEX_SOURCE_DIR) + "/docs/man/OrvexWebServerService.8",
                  dir.File("man/man8/OrvexWebServerService.8"));

    auto [written, writtenCode] =
        RunCommand(std::string(ORVEX_SERVICE_UNITS) + " '" + dir.File("units") + "' '" + exe + "'");
    ASSERT_EQ(writtenCode, 0) << written;
    for (const bool templ : {false, true}) {
        const std::string name = service::UnitFileName(templ);
        SCOPED_TRACE(name);
        const std::string packaged = dir.Read("units/" + name);
        EXPECT_EQ(packaged, service::UnitText(exe, templ, true));
        // The one line more: after the description, the manual page.
        std::string installed = service::UnitText(exe, templ);
        const std::size_t description = installed.find('\n', installed.find("\nDescription=") + 1) + 1;
        installed.insert(description, "Documentation=man:OrvexWebServerService(8)\n");
        EXPECT_EQ(packaged, installed);

        auto [verified, verifyCode] =
            RunCommand("MANPATH='" + dir.File("man") + "' systemd-analyze verify '" + dir.File("units/" + name) + "'");
        EXPECT_EQ(verifyCode, 0) << verified;
        EXPECT_EQ(verified, "");
    }
}

}  // namespace
}  // namespace orvex
