/*
 * Both parsers walk the text once with a position p, which Name moves past each t.[NAME], so each
 * step starts where the last one stopped. Whatever does not fit the form, leftover text included,
 * ends in Unknown, which quotes the text from p on.
 */
#include "engine/data/QueryForms.h"

#include <algorithm>

#include "engine/data/Boundary.h"

namespace orvex::engine {
namespace {

[[noreturn]] void Unknown(const char* what, const std::string& text, std::size_t p) {
    Fail(std::string("SelectData does not understand the ") + what + " \"" + In(text) + "\" at \"" +
         In(text.substr(std::min(p, text.size()))) + "\"");
}

// t.[NAME] at p; p moves past it.
std::string Name(const std::string& text, std::size_t& p, const char* what) {
    // p may equal the text's length, as after the comma of "t.[A],": compare then sees an empty
    // piece, and the list is refused.
    if (text.compare(p, 3, "t.[") != 0) Unknown(what, text, p);
    // The first "]" ends the name, so a name cannot contain one.
    const std::size_t close = text.find(']', p + 3);
    if (close == std::string::npos || close == p + 3) Unknown(what, text, p);
    std::string name = text.substr(p + 3, close - p - 3);
    p = close + 1;
    return name;
}

}  // namespace

std::vector<std::string> ParseColumnList(const std::string& text) {
    std::vector<std::string> names;
    std::size_t p = 0;
    do {
        if (p > 0) ++p;  // the ","
        names.push_back(Name(text, p, "column list"));
    } while (p < text.size() && text[p] == ',');
    if (p != text.size()) Unknown("column list", text, p);
    return names;
}

std::pair<std::string, std::string> ParseCondition(const std::string& text) {
    std::size_t p = 0;
    std::string column = Name(text, p, "condition");
    if (text.compare(p, 4, " = \"") != 0) Unknown("condition", text, p);
    p += 4;
    std::string value;
    while (true) {
        if (p >= text.size()) Unknown("condition", text, p);
        if (text[p] == '"') {
            // Two quotes add one and the scan goes on, so "a""b" gives a"b; a lone quote closes
            // the literal.
            if (p + 1 < text.size() && text[p + 1] == '"') {
                value += '"';
                p += 2;
                continue;
            }
            ++p;
            break;
        }
        value += text[p++];
    }
    if (p != text.size()) Unknown("condition", text, p);
    return {column, value};
}

}  // namespace orvex::engine
