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

// An output buffer written through a cursor: the string is grown ahead of
// need and cut to the bytes written when the sink closes.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), pos_(out.size()) {}
    ~Sink() { out_.resize(pos_); }

    std::size_t Pos() const { return pos_; }
    void Cut(std::size_t pos) { pos_ = pos; }
    char At(std::size_t pos) const { return out_[pos]; }
    std::string_view Since(std::size_t pos) const { return std::string_view(out_.data() + pos, pos_ - pos); }

    void Put(char c) {
        Reserve(1);
        out_[pos_++] = c;
    }
    void Put(std::string_view s) {
        Reserve(s.size());
        std::memcpy(out_.data() + pos_, s.data(), s.size());
        pos_ += s.size();
    }
    void Repeat(char c, std::size_t n) {
        Reserve(n);
        std::memset(out_.data() + pos_, c, n);
        pos_ += n;
    }
    // Appends text with & < > " replaced by their entities; nothing else changes.
    void PutEscaped(std::string_view text) {
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (!kEscaped[c]) continue;
            Put(text.substr(run, i - run));
            switch (c) {
                case '&':
                    Put("&amp;");
                    break;
                case '<':
                    Put("&lt;");
                    break;
                case '>':
                    Put("&gt;");
                    break;
                default:
                    Put("&quot;");
                    break;
            }
            run = i + 1;
        }
        Put(text.substr(run));
    }
    void PutValue(const XmlValue& value) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            PutEscaped(*text);
        } else if (const auto* bytes = std::get_if<XmlBytes>(&value)) {
            // Base64 needs no escaping; it is encoded straight into the output.
            const std::size_t length = Base64Length(bytes->size());
            Reserve(length);
            EncodeBase64(out_.data() + pos_, bytes->data(), bytes->size());
            pos_ += length;
        } else {
            PutEscaped(ValueText(value));
        }
    }

private:
    void Reserve(std::size_t n) {
        if (pos_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, pos_ + n + 4096));
    }

    std::string& out_;
    std::size_t pos_;  // bytes of out_ written; the rest is room to grow
};

bool HasBreak(std::string_view text) {
    return std::memchr(text.data(), '\r', text.size()) != nullptr ||
           std::memchr(text.data(), '\n', text.size()) != nullptr;
}

void PutAttributes(Sink& out, const std::vector<XmlAttribute>& attributes) {
    for (const auto& attr : attributes) {
        out.Put(' ');
        out.Put(attr.name);
        out.Put("=\"");
        out.PutValue(attr.value);
        out.Put('"');
    }
}

// Writes a node that is not an element and tells whether its text holds a
// line break.
bool WriteLeaf(Sink& out, const XmlNode& node) {
    const std::size_t start = out.Pos();
    switch (node.Kind()) {
        case XmlNodeKind::Text:
            out.PutEscaped(node.NodeText());
            break;
        case XmlNodeKind::CData:
            out.Put("<![CDATA[");
            out.Put(node.NodeText());
            out.Put("]]>");
            break;
        case XmlNodeKind::Comment:
            out.Put("<!--");
            out.Put(node.NodeText());
            out.Put("-->");
            break;
        case XmlNodeKind::ProcessingInstruction:
            out.Put("<?");
            out.Put(node.Name());
            if (!node.NodeText().empty()) {
                out.Put(' ');
                out.Put(node.NodeText());
            } else {
                PutAttributes(out, node.Attributes());
            }
            out.Put("?>");
            break;
        default:
            break;
    }
    return HasBreak(out.Since(start));
}

// One element being written: its content is the output from contentStart on.
struct Frame {
    const XmlNode* node;
    std::size_t next;  // index of the next child to write
    int level;
    std::size_t tagEnd;        // where ">" of the start tag stands
    std::size_t contentStart;  // first byte of the content
    bool hasBreak;             // the content holds CR or LF
};

void OpenElement(Sink& out, std::vector<Frame>& stack, const XmlNode& node, int level) {
    out.Put("\r\n");
    out.Repeat('\t', static_cast<std::size_t>(level));
    out.Put('<');
    out.Put(node.Name());
    PutAttributes(out, node.Attributes());
    const std::size_t tagEnd = out.Pos();
    out.Put('>');
    Frame frame{&node, 0, level, tagEnd, out.Pos(), false};
    if (node.Children().empty()) {
        out.PutValue(node.Value());
        frame.hasBreak = std::holds_alternative<std::string>(node.Value()) && HasBreak(out.Since(frame.contentStart));
    }
    stack.push_back(frame);
}

void CloseElement(Sink& out, const Frame& frame) {
    const std::size_t contentSize = out.Pos() - frame.contentStart;
    if (contentSize == 0) {
        out.Cut(frame.tagEnd);
        out.Put("/>");
        return;
    }
    if (frame.hasBreak) {
        const bool endsWithCrLf = contentSize >= 2 && out.At(out.Pos() - 2) == '\r' && out.At(out.Pos() - 1) == '\n';
        if (!endsWithCrLf) out.Put("\r\n");
        out.Repeat('\t', static_cast<std::size_t>(frame.level));
    }
    out.Put("</");
    out.Put(frame.node->Name());
    out.Put('>');
}

void WriteElement(Sink& out, const XmlNode& node, int level) {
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

void WriteNode(Sink& out, const XmlNode& node, int level) {
    if (node.Kind() == XmlNodeKind::Document) {
        for (const auto& child : node.Children()) WriteNode(out, *child, level);
    } else if (node.IsElement()) {
        WriteElement(out, node, level);
    } else {
        WriteLeaf(out, node);
    }
}

}  // namespace

void WriteXml(std::string& out, const XmlNode& node, int level) {
    Sink sink(out);
    WriteNode(sink, node, level);
}

}  // namespace orvex
