// Feeds any bytes to the query forms that SelectData accepts. A text is
// either refused with a message, or it is exactly the form written back from
// what was understood: nothing else of a request can reach the SQL.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/data/QueryForms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto names = orvex::engine::ParseColumnList(text);
        std::string back;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty() || names[i].find(']') != std::string::npos) std::abort();
            back += (i ? ",t.[" : "t.[") + names[i] + "]";
        }
        if (back != text) std::abort();
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("SelectData does not understand the column list", 0) != 0) std::abort();
    }
    try {
        const auto [column, value] = orvex::engine::ParseCondition(text);
        std::string back = "t.[" + column + "] = \"";
        for (const char c : value) back += c == '"' ? std::string("\"\"") : std::string(1, c);
        back += '"';
        if (column.empty() || column.find(']') != std::string::npos || back != text) std::abort();
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("SelectData does not understand the condition", 0) != 0) std::abort();
    }
    return 0;
}
