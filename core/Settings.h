// The program's settings: every ORVEX_* variable of the environment that the
// service, the debug window, the tools and the map engine read, declared
// here once, with its default, its range and its unit, and read through here
// alone. An unset or empty variable takes its default; a number that is not
// a whole number in its range fails, naming the variable. The programs check
// every setting before they start (CheckSettings), so that a wrong value
// stops the start rather than surface later, or pass unnoticed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct TSetting {
    enum Kind { kNumber, kText };
    const char* name;
    Kind kind;
    // Numbers: the default, the range, and what they count ("bytes").
    long long fallback = 0, min = 0, max = 0;
    const char* unit = "";
};

// Every setting, in the order of the settings' tables.
std::span<const TSetting> AllSettings();

// The number setting's value, or its default when it is unset or empty.
// Fails with "NAME: \"text\" is not a number of UNIT from MIN to MAX" for
// anything else. Fails, too, for a name that is no number setting.
long long NumberSetting(std::string_view name);

// The text setting's value; empty when it is unset. Its reader checks it,
// failing with a message that names the variable.
std::string TextSetting(std::string_view name);

// A text setting that lists items separated by commas: each item with the
// blanks around it trimmed, empty items kept (for the reader to refuse or
// skip); none when it is unset or empty.
std::vector<std::string> ListSetting(std::string_view name);

// Checks every number setting; fails with the first that is malformed.
void CheckSettings();

}  // namespace orvex
