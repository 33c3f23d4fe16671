#include <array>
#include <cstring>

#include "Xml.h"

namespace orvex {
namespace {

constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = true;
    return t;
}();

// Appends text with & < > " replaced by their entities; nothing else changes.
void AppendEscaped(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kEscaped[c]) continue;
        out.append(text.data() + run, i - run);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += "&quot;"; break;
        }
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

void AppendEscapedValue(std::string& out, const XmlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        AppendEscaped(out, *text);
    } else if (std::holds_alternative<XmlBytes>(value) || std::holds_alternative<std::int64_t>(value) ||
               std::holds_alternative<double>(value) || std::holds_alternative<bool>(value)) {
        AppendValueText(out, value);  // these forms hold no character that needs escaping
    } else {
        AppendEscaped(out, ValueText(value));
    }
}

bool HasBreak(std::string_view text) {
    return std::memchr(text.data(), '\r', text.size()) != nullptr ||
           std::memchr(text.data(), '\n', text.size()) != nullptr;
}

void AppendAttributes(std::string& out, const std::vector<XmlAttribute>& attributes) {
    for (const auto& attr : attributes) {
        out += ' ';
        out += attr.name;
        out += "=\"";
        AppendEscapedValue(out, attr.value);
        out += '"';
    }
}

// Writes a node that is not an element and tells whether its text holds a
// line break.
bool WriteLeaf(std::string& out, const XmlNode& node) {
    const std::size_t start = out.size();
    switch (node.Kind()) {
        case XmlNodeKind::Text: AppendEscaped(out, node.NodeText()); break;
        case XmlNodeKind::CData: out.append("<![CDATA[").append(node.NodeText()).append("]]>"); break;
        case XmlNodeKind::Comment: out.append("<!--").append(node.NodeText()).append("-->"); break;
        case XmlNodeKind::ProcessingInstruction:
            out.append("<?").append(node.Name());
            if (!node.NodeText().empty())
                out.append(" ").append(node.NodeText());
            else
                AppendAttributes(out, node.Attributes());
            out += "?>";
            break;
        default: break;
    }
    return HasBreak(std::string_view(out).substr(start));
}

// One element being written: its content is the output from contentStart on.
struct Frame {
    const XmlNode* node;
    std::size_t next;          // index of the next child to write
    int level;
    std::size_t tagEnd;        // where ">" of the start tag stands
    std::size_t contentStart;  // first byte of the content
    bool hasBreak;             // the content holds CR or LF
};

void OpenElement(std::string& out, std::vector<Frame>& stack, const XmlNode& node, int level) {
    out += "\r\n";
    out.append(static_cast<std::size_t>(level), '\t');
    out += '<';
    out += node.Name();
    AppendAttributes(out, node.Attributes());
    const std::size_t tagEnd = out.size();
    out += '>';
    Frame frame{&node, 0, level, tagEnd, out.size(), false};
    if (node.Children().empty()) {
        AppendEscapedValue(out, node.Value());
        frame.hasBreak = std::holds_alternative<std::string>(node.Value()) &&
                         HasBreak(std::string_view(out).substr(frame.contentStart));
    }
    stack.push_back(frame);
}

void CloseElement(std::string& out, const Frame& frame) {
    const std::size_t contentSize = out.size() - frame.contentStart;
    if (contentSize == 0) {
        out.resize(frame.tagEnd);
        out += "/>";
        return;
    }
    if (frame.hasBreak) {
        const bool endsWithCrLf = contentSize >= 2 && out[out.size() - 2] == '\r' && out.back() == '\n';
        if (!endsWithCrLf) out += "\r\n";
        out.append(static_cast<std::size_t>(frame.level), '\t');
    }
    out += "</";
    out += frame.node->Name();
    out += '>';
}

}  // namespace

void WriteXml(std::string& out, const XmlNode& node, int level) {
    if (node.Kind() == XmlNodeKind::Document) {
        for (const auto& child : node.Children()) WriteXml(out, *child, level);
        return;
    }
    if (!node.IsElement()) {
        WriteLeaf(out, node);
        return;
    }
    std::vector<Frame> stack;
    OpenElement(out, stack, node, level);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->Children().size()) {
            const Frame done = top;
            stack.pop_back();
            CloseElement(out, done);
            // An element always begins with CR LF, so its parent's content holds a break.
            if (!stack.empty()) stack.back().hasBreak = true;
            continue;
        }
        const XmlNode& child = *top.node->Children()[top.next++];
        if (child.IsElement()) {
            OpenElement(out, stack, child, top.level + 1);
        } else if (WriteLeaf(out, child)) {
            top.hasBreak = true;
        }
    }
}

}  // namespace orvex
