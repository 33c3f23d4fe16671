// A plugin for the loading tests: its control object answers one setting.
// Built twice: the second build refuses to make its object.
#include <cstring>

#include "ScriptedControl.h"

extern "C" orvex::automation::IControl* OrvexCreateControl(char* error, std::size_t errorSize) {
#ifdef ORVEX_PLUGIN_FAILS
    std::strncpy(error, "the plugin refused", errorSize - 1);
    return nullptr;
#else
    (void)error;
    (void)errorSize;
    auto script = std::make_shared<orvex::testing::Script>();
    script->rastersLocation = "from the test plugin";
    return orvex::testing::NewScriptedControl(script);
#endif
}
