// The settings: one table of every ORVEX_* variable, read through one
// function with one policy, and the tables of the settings page
// (docs/settings.md) and the manual page that tell users of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/ExceptionUtils.h"
#include "core/Limits.h"
#include "core/Settings.h"

namespace orvex {
namespace {

// Takes a path relative to the source directory. A file that cannot be opened gives an empty
// string and no failure here; the settings test below then fails on the first name it looks for.
std::string Read(const std::string& relative) {
    std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each case puts a text in the environment, reads the setting and compares the outcome, number or
// error message, with one expected string.
TEST(SettingsTest, ANumberIsItsDefaultOrAWholeNumberInItsRange) {
    struct Case {
        const char* name;
        const char* text;      // null: unset
        std::string expected;  // the value, or the failure
    };
    // An empty text counts as unset and gives the default, 512. Zero is refused where the range
    // starts at 1 but is a value for ORVEX_WARM_HEAP_MB, whose upper end is tried with 57, one
    // above 56. The twenty nines exceed 64 bits and must be refused, not wrapped or cut to the
    // maximum. The last two names fail whatever the text, as neither is a number setting.
    const Case cases[] = {
        {"ORVEX_MAX_CONNECTIONS", nullptr, "512"},
        {"ORVEX_MAX_CONNECTIONS", "", "512"},
        {"ORVEX_MAX_CONNECTIONS", "64", "64"},
        {"ORVEX_MAX_CONNECTIONS", "0", "ORVEX_MAX_CONNECTIONS: \"0\" is not a number of connections from 1 to 1048576"},
        {"ORVEX_MAX_CONNECTIONS", "lots",
         "ORVEX_MAX_CONNECTIONS: \"lots\" is not a number of connections from 1 to 1048576"},
        {"ORVEX_MAX_CONNECTIONS", " 64",
         "ORVEX_MAX_CONNECTIONS: \" 64\" is not a number of connections from 1 to 1048576"},
        {"ORVEX_MAX_CONNECTIONS", "99999999999999999999",
         "ORVEX_MAX_CONNECTIONS: \"99999999999999999999\" is not a number of connections from 1 to 1048576"},
        {"ORVEX_WARM_HEAP_MB", "0", "0"},
        {"ORVEX_WARM_HEAP_MB", "57", "ORVEX_WARM_HEAP_MB: \"57\" is not a number of megabytes from 0 to 56"},
        {"ORVEX_PG_LOCK_TIMEOUT_MS", "1.5",
         "ORVEX_PG_LOCK_TIMEOUT_MS: \"1.5\" is not a number of milliseconds from 1 to 3600000"},
        {"ORVEX_LISTEN_ADDRESS", "", "No number setting ORVEX_LISTEN_ADDRESS"},
        {"ORVEX_NO_SUCH", "", "No number setting ORVEX_NO_SUCH"},
    };
    for (const Case& c : cases) {
        // The environment belongs to the whole process, so each case sets or clears its variable
        // first and clears it again at the end; otherwise a value would leak into later cases and
        // tests.
        if (c.text)
            ::setenv(c.name, c.text, 1);
        else
            ::unsetenv(c.name);
        std::string got;
        try {
            // Written as text, so that a value and a failure can be compared in the same way.
            got = std::to_string(NumberSetting(c.name));
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name << "=" << (c.text ? c.text : "<unset>");
        ::unsetenv(c.name);
    }
    ::setenv("ORVEX_MAX_DRAWING_ROWS", "-3", 1);
    // CheckSettings is not told which variable is wrong: it has to find the -3 by itself, and to
    // pass once that is gone.
    EXPECT_THROW(CheckSettings(), Error);
    ::unsetenv("ORVEX_MAX_DRAWING_ROWS");
    EXPECT_NO_THROW(CheckSettings());
}

// Limits() takes the settings' defaults when nothing is set.
TEST(SettingsTest, TheLimitsDefaultsAreTheSettingsOwn) {
    // Compares the values a default-constructed TLimits starts with, not the result of Limits().
    const TLimits defaults;
    const std::map<std::string, std::size_t> limits = {
        {"ORVEX_MAX_REQUEST_BYTES", defaults.requestBytes},
        {"ORVEX_MAX_REQUEST_ELEMENTS", defaults.requestElements},
        {"ORVEX_MAX_REQUEST_ATTRIBUTES", defaults.requestAttributes},
        {"ORVEX_MAX_FILTER_WORDS", defaults.filterWords},
        {"ORVEX_MAX_OBJECT_IDS", defaults.objectIds},
        {"ORVEX_MAX_CONNECTIONS", defaults.connections},
        {"ORVEX_MAX_PENDING_BYTES", defaults.pendingBytes},
        {"ORVEX_MAX_LOGGED_REQUEST_BYTES", defaults.loggedRequestBytes},
        {"ORVEX_READ_TIMEOUT_S", defaults.readTimeoutS},
        {"ORVEX_IDLE_TIMEOUT_S", defaults.idleTimeoutS},
        {"ORVEX_LOG_BURST_BYTES", defaults.logBurstBytes},
        {"ORVEX_LOG_BYTES_PER_S", defaults.logBytesPerS},
        {"ORVEX_RENDER_TIMEOUT_S", defaults.renderTimeoutS},
        {"ORVEX_MAX_DRAWING_BYTES", defaults.drawingBytes},
        {"ORVEX_MAX_DRAWING_ROWS", defaults.drawingRows},
        {"ORVEX_MAX_RASTER_SAMPLES", defaults.rasterSamples},
        {"ORVEX_WARM_HEAP_MB", defaults.warmHeapMb},
    };
    // Each variable is cleared before it is read, since one set where the tests run would hide the
    // default.
    for (const auto& [name, value] : limits) {
        ::unsetenv(name.c_str());
        EXPECT_EQ(static_cast<std::size_t>(NumberSetting(name)), value) << name;
    }
}

// Every setting has a row in the settings page's tables and an entry in the
// manual page, with its default; neither tells of a setting that is not.
TEST(SettingsTest, TheSettingsPageAndTheManualPageTellEverySettingWithItsDefault) {
    // Keeps pointers to the settings, so what AllSettings() gives must outlive this loop.
    std::map<std::string, const TSetting*> table;
    for (const TSetting& setting : AllSettings()) table[setting.name] = &setting;

    const std::string page = Read("docs/settings.md");
    // Matches a row from the line break before it to the bar that closes its second cell: "|
    // `ORVEX_X` | 512 |" gives ORVEX_X and 512. The match stops short of the next line break, so
    // the row below can match too. Only one space is dropped before the closing bar; further
    // padding would stay in the captured default and fail the comparison.
    const std::regex row(R"re(\n\| `(ORVEX_[A-Z0-9_]+)` \| ([^|]*) \|)re");
    std::map<std::string, std::string> rows;
    // The iterator and its matches point into the searched string, so it must be a named one that
    // outlives the loop. If a name has two rows, the later one wins.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
        rows[(*it)[1]] = (*it)[2];

    const std::string manual = Read("docs/man/OrvexWebServerService.8");
    // An entry: ".B NAME" or ".BR NAME" after ".TP", with " (default)".
    const std::regex entry(R"re(\n\.TP\n\.BR? (ORVEX_[A-Z0-9_]+)(?: " \(([^)]*)\)")?)re");
    std::map<std::string, std::string> entries;
    for (auto it = std::sregex_iterator(manual.begin(), manual.end(), entry); it != std::sregex_iterator(); ++it)
        entries[(*it)[1]] = (*it)[2];

    // The assertions stop the test at a name that is missing, so the lookups with [] below never
    // insert an empty entry. Settings that are not numbers need a row and an entry, but their
    // defaults are not compared.
    for (const auto& [name, setting] : table) {
        ASSERT_TRUE(rows.count(name)) << name << " has no row in docs/settings.md";
        ASSERT_TRUE(entries.count(name)) << name << " has no entry in the manual page";
        if (setting->kind != TSetting::kNumber) continue;
        EXPECT_EQ(rows[name], std::to_string(setting->fallback)) << name << " in docs/settings.md";
        EXPECT_EQ(entries[name], std::to_string(setting->fallback)) << name << " in the manual page";
    }
    // The other direction: a name left in either document after its setting is gone fails here.
    for (const auto& [name, fallback] : rows) EXPECT_TRUE(table.count(name)) << "docs/settings.md tells of " << name;
    for (const auto& [name, fallback] : entries) EXPECT_TRUE(table.count(name)) << "the manual page tells of " << name;
}

}  // namespace
}  // namespace orvex
