/*
 * Turns a style string into a LayerStyle in two passes. SplitTools first cuts the whole text into
 * named tools with raw string parameters. ParseStyle then interprets the tools it knows, using
 * ParseLength, Color and OgrId for the values. A syntax error anywhere, even inside an unknown
 * tool, therefore refuses the style before any value is read. Lengths keep their unit until
 * Length::Pixels is given a resolution and a map scale.
 */
#include "engine/draw/Style.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "engine/data/Boundary.h"

namespace orvex::engine {
namespace {

using Params = std::map<std::string, std::string>;

// One tool as written: its name in upper case, its values still unparsed text.
struct Tool {
    std::string name;
    Params params;
};

// TOOL(key:value,key:"quoted, value");TOOL(...)
std::vector<Tool> SplitTools(const std::string& text) {
    std::vector<Tool> tools;
    std::size_t p = 0;
    // The position reported counts from 1. Callers go on as if the check had passed, so this must
    // not return.
    auto bad = [&text](std::size_t at, const char* what) {
        Fail("Bad style \"" + text + "\" at " + std::to_string(at + 1) + ": " + what);
    };
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ';' || text[p] == ' ')) ++p;
        // Reached after trailing separators, so "PEN();" ends here instead of failing for want of
        // a name.
        if (p >= text.size()) break;
        Tool tool;
        while (p < text.size() && std::isalpha(static_cast<unsigned char>(text[p]))) tool.name += text[p++];
        if (tool.name.empty()) bad(p, "a tool name is expected");
        // Tool names match in either case; parameter keys are left as written, so "C" is not "c".
        for (char& c : tool.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (p >= text.size() || text[p] != '(') bad(p, "\"(\" is expected");
        ++p;
        while (true) {
            while (p < text.size() && text[p] == ' ') ++p;
            // Tested before each key, so "PEN()" is a tool without parameters and a comma just
            // before ")" is accepted.
            if (p < text.size() && text[p] == ')') {
                ++p;
                break;
            }
            std::string key;
            while (p < text.size() && text[p] != ':' && text[p] != ',' && text[p] != ')') key += text[p++];
            if (p >= text.size() || text[p] != ':') bad(p, "\"key:value\" is expected");
            ++p;
            std::string value;
            // A quoted value may hold commas, brackets and semicolons, and ends at the very next
            // quote, as there is no escape. An unquoted one keeps its spaces, which dash patterns
            // such as p:4px 2px need.
            if (p < text.size() && text[p] == '"') {
                const std::size_t close = text.find('"', p + 1);
                if (close == std::string::npos) bad(p, "the quoted value has no end");
                value = text.substr(p + 1, close - p - 1);
                p = close + 1;
            } else {
                while (p < text.size() && text[p] != ',' && text[p] != ')') value += text[p++];
            }
            // A repeated key keeps its last value.
            tool.params[key] = value;
            if (p < text.size() && text[p] == ',') {
                ++p;
                continue;
            }
            if (p < text.size() && text[p] == ')') {
                ++p;
                break;
            }
            bad(p, "\",\" or \")\" is expected");
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

Length ParseLength(const std::string& tool, const std::string& key, const std::string& text) {
    Length length;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [rest, ec] = std::from_chars(begin, end, length.value);
    const std::string unit(rest, end);
    static const std::map<std::string, Length::Unit> kUnits = {
        {"", Length::kGround},       {"g", Length::kGround},      {"px", Length::kPixel}, {"pt", Length::kPoint},
        {"mm", Length::kMillimetre}, {"cm", Length::kCentimetre}, {"in", Length::kInch}};
    const auto it = kUnits.find(unit);
    // The unit alone proves nothing: "px" has a known unit but no number, which only ec shows. The
    // finite test is needed because from_chars also reads "inf" and "nan".
    if (ec != std::errc() || !std::isfinite(length.value) || length.value < 0 || it == kUnits.end())
        Fail(tool + "(" + key + ":" + text + "): not a length (a number with g, px, pt, mm, cm or in)");
    length.unit = it->second;
    return length;
}

Rgba Color(const std::string& tool, const std::string& key, const std::string& text) {
    const auto color = ParseColor(text);
    if (!color) Fail(tool + "(" + key + ":" + text + "): not a colour (#RRGGBB or #RRGGBBAA)");
    return *color;
}

// The "ogr-xxx-N" number of an id parameter, or -1.
int OgrId(const std::string& value, const char* prefix) {
    const std::string head = std::string("ogr-") + prefix + "-";
    for (std::size_t start = 0; start < value.size();) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string id = value.substr(start, comma - start);
        // The first id in the comma-separated list with this prefix decides, even if no number
        // follows it (then -1). For "x-1,ogr-pen-1" and "pen", the first entry is passed over and
        // the second gives 1.
        if (id.rfind(head, 0) == 0) {
            int n = -1;
            std::from_chars(id.data() + head.size(), id.data() + id.size(), n);
            return n;
        }
        start = comma + 1;
    }
    return -1;
}

}  // namespace

// Only ground lengths follow the map scale, and pixels ignore both arguments. At 96 dpi, 9pt is 9
// * 96 / 72 = 12 pixels; at 0.5 pixels per metre, 4g is 2.
double Length::Pixels(double dpi, double pixelsPerMetre) const {
    switch (unit) {
        case kGround:
            return value * pixelsPerMetre;
        case kPixel:
            return value;
        case kPoint:
            return value * dpi / 72;
        case kMillimetre:
            return value * dpi / 25.4;
        case kCentimetre:
            return value * dpi / 2.54;
        case kInch:
            return value * dpi;
    }
    return value;
}

std::optional<Rgba> ParseColor(const std::string& text) {
    if (text.size() != 7 && text.size() != 9) return std::nullopt;
    if (text[0] != '#') return std::nullopt;
    // Alpha starts opaque, as the seven-character form never writes it.
    std::uint8_t parts[4] = {0, 0, 0, 255};
    // Seven characters give three rounds (offsets 1, 3, 5), nine give a fourth for alpha.
    for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i) {
        const char* at = text.data() + 1 + i * 2;
        auto [end, ec] = std::from_chars(at, at + 2, parts[i], 16);
        // Both digits must be consumed: "1G" parses as 1 without an error but stops one character
        // early.
        if (ec != std::errc() || end != at + 2) return std::nullopt;
    }
    return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

LayerStyle ParseStyle(const std::string& text) {
    LayerStyle style;
    // Separators alone count as empty too; SplitTools would find no tools in them, leaving a style
    // that draws nothing. The default has no label.
    if (text.find_first_not_of(" ;") == std::string::npos) {
        style.brush = BrushTool{{232, 228, 220, 255}, false};
        style.pens.push_back(PenTool{{110, 110, 110, 255}, {1, Length::kPixel}, {}, false});
        style.symbol = SymbolTool{};
        style.symbol->color = {60, 60, 60, 255};
        style.symbol->size = {6, Length::kPixel};
        return style;
    }
    if (text[0] == '@') Fail("Style \"" + text + "\": named styles of a style table are not supported");
    for (const Tool& tool : SplitTools(text)) {
        const Params& p = tool.params;
        // Null when the parameter is absent, so that the tool's default stays.
        auto get = [&p](const char* key) -> const std::string* {
            auto it = p.find(key);
            return it == p.end() ? nullptr : &it->second;
        };
        if (tool.name == "PEN") {
            PenTool pen;
            if (auto* v = get("c")) pen.color = Color("PEN", "c", *v);
            if (auto* v = get("w")) pen.width = ParseLength("PEN", "w", *v);
            if (auto* v = get("p")) {
                std::size_t start = 0;
                while (start < v->size()) {
                    // Runs of spaces add no entry: in "4px  2px" the second space is found at
                    // start itself and skipped.
                    std::size_t space = v->find(' ', start);
                    if (space == std::string::npos) space = v->size();
                    if (space > start) pen.dash.push_back(ParseLength("PEN", "p", v->substr(start, space - start)));
                    start = space + 1;
                }
            }
            if (auto* v = get("id")) pen.none = OgrId(*v, "pen") == 1;
            // Pens accumulate, whereas a later BRUSH, SYMBOL or LABEL replaces the earlier one.
            style.pens.push_back(pen);
        } else if (tool.name == "BRUSH") {
            BrushTool brush;
            if (auto* v = get("fc")) brush.color = Color("BRUSH", "fc", *v);
            if (auto* v = get("id")) brush.none = OgrId(*v, "brush") == 1;
            style.brush = brush;
        } else if (tool.name == "SYMBOL") {
            SymbolTool symbol;
            if (auto* v = get("c")) symbol.color = Color("SYMBOL", "c", *v);
            if (auto* v = get("s")) symbol.size = ParseLength("SYMBOL", "s", *v);
            if (auto* v = get("o")) symbol.outline = Color("SYMBOL", "o", *v);
            if (auto* v = get("id")) {
                // ogr-sym-0 cross, 1 diagonal cross, 2/3 circle, 4/5 square,
                // 6/7 triangle; the odd ones filled.
                const int id = OgrId(*v, "sym");
                // Any other id, or none, leaves the filled circle. For 5, the kind is square and
                // the odd number means filled.
                if (id == 0 || id == 1) {
                    symbol.kind = SymbolKind::kCross;
                } else if (id >= 2 && id <= 7) {
                    symbol.kind = id <= 3 ? SymbolKind::kCircle : id <= 5 ? SymbolKind::kSquare : SymbolKind::kTriangle;
                    symbol.filled = id % 2 == 1;
                }
            }
            style.symbol = symbol;
        } else if (tool.name == "LABEL") {
            LabelTool label;
            const std::string* t = get("t");
            if (t == nullptr) Fail("LABEL has no text (t:{field} or t:\"text\")");
            // Braces must enclose the whole text to name a field; "No. {nr}" is drawn as fixed
            // text. The size test keeps front() and back() off an empty string.
            if (t->size() >= 2 && t->front() == '{' && t->back() == '}')
                label.field = t->substr(1, t->size() - 2);
            else
                label.text = *t;
            if (auto* v = get("s")) label.size = ParseLength("LABEL", "s", *v);
            if (auto* v = get("c")) label.color = Color("LABEL", "c", *v);
            if (auto* v = get("o")) label.halo = Color("LABEL", "o", *v);
            // Only the first font of a list is used. Such a list must be quoted, or SplitTools
            // would end the value at the comma.
            if (auto* v = get("f")) label.font = v->substr(0, v->find(','));
            if (auto* v = get("bo")) label.bold = *v == "1";
            style.label = label;
        }
    }
    return style;
}

}  // namespace orvex::engine
