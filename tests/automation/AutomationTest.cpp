/*
 * Checks how CreateControl finds a control by ProgID, in a registered factory or in a plugin file
 * beside the executable, and which messages its failures carry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FailureText.h"
#include "automation/OrvexAutomation.h"
#include "core/ExceptionUtils.h"
#include "core/ExePath.h"

namespace orvex {
namespace {

std::string CreateFailure(const std::string& progId) {
    return testing::FailureMessage([&] { automation::CreateControl(progId); });
}

TEST(AutomationTest, PluginsLoadFromTheFolderBesideTheExecutable) {
    // The test plugin is built into automation/ beside this test program.
    auto control = automation::CreateControl("Orvex.TestPlugin");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->RastersLocation(), "from the test plugin");
    EXPECT_EQ(CreateFailure("Orvex.TestPluginThatFails"), "the plugin refused, ProgID: \"Orvex.TestPluginThatFails\"");
}

TEST(AutomationTest, MissingOrBrokenPluginsFailWithTheProgId) {
    EXPECT_EQ(CreateFailure("No.Such.Component"), "Invalid class string, ProgID: \"No.Such.Component\"");
    EXPECT_EQ(CreateFailure("../escape"), "Invalid class string, ProgID: \"../escape\"");
    const std::string broken = ExecutableDir() + "/automation/Orvex.Broken.so";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the plugin is loaded.
    std::ofstream(broken) << "not a shared object";
    const std::string message = CreateFailure("Orvex.Broken");
    EXPECT_NE(message.find("Orvex.Broken.so"), std::string::npos) << message;
    EXPECT_NE(message.find(", ProgID: \"Orvex.Broken\""), std::string::npos) << message;
    std::filesystem::remove(broken);
}

TEST(AutomationTest, RegisteredFactoriesComeFirstAndCanBeRemoved) {
    int made = 0;
    automation::RegisterControlFactory("Orvex.TestPlugin", [&made]() -> automation::Ptr<automation::IControl> {
        ++made;
        return nullptr;
    });
    // The factory's null is the result itself: there is no falling back to the plugin of the same
    // name, which the first test loads.
    EXPECT_EQ(automation::CreateControl("Orvex.TestPlugin"), nullptr);
    EXPECT_EQ(made, 1);
    // A null factory removes the entry. It also keeps the lambda, which refers to the local
    // counter, from being called after this test.
    automation::RegisterControlFactory("Orvex.TestPlugin", nullptr);
    EXPECT_NE(automation::CreateControl("Orvex.TestPlugin"), nullptr);
}

}  // namespace
}  // namespace orvex
