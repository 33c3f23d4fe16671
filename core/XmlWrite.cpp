#include <cstring>

#include "core/ByteScan.h"
#include "core/Xml.h"
#include "core/XmlArena.h"

namespace orvex {
namespace {

// An output buffer written through a cursor: the string is grown ahead of
// need, always with some slack, so short pieces are copied in fixed-size
// moves, and it is cut to the bytes written when the sink closes.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), pos_(out.size()) { Reserve(4096); }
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
        char* at = out_.data() + pos_;
        if (s.size() <= kSlack) {
            // The source may end anywhere, so it is read in two overlapping
            // halves rather than past its end.
            if (s.size() >= 8) {
                std::memcpy(at, s.data(), 8);
                std::memcpy(at + s.size() - 8, s.data() + s.size() - 8, 8);
            } else {
                for (std::size_t i = 0; i < s.size(); ++i) at[i] = s[i];
            }
        } else {
            std::memcpy(at, s.data(), s.size());
        }
        pos_ += s.size();
    }
    void Repeat(char c, std::size_t n) {
        Reserve(n);
        char* at = out_.data() + pos_;
        if (n <= kSlack)
            std::memset(at, c, kSlack);  // a fixed size is one move; the rest is slack
        else
            std::memset(at, c, n);
        pos_ += n;
    }
    // Appends text with & < > " replaced by their entities; nothing else changes.
    void PutEscaped(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        const char* run = p;
        while (true) {
            p = FindFirstOf<'&', '<', '>', '"'>(p, end);
            if (p == end) break;
            Put(std::string_view(run, static_cast<std::size_t>(p - run)));
            switch (*p) {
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
            run = ++p;
        }
        Put(std::string_view(run, static_cast<std::size_t>(end - run)));
    }
    void PutBase64(std::string_view bytes) {
        // Base64 needs no escaping; it is encoded straight into the output.
        const std::size_t length = Base64Length(bytes.size());
        Reserve(length);
        EncodeBase64(out_.data() + pos_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        pos_ += length;
    }

private:
    static constexpr std::size_t kSlack = 16;
    void Reserve(std::size_t n) {
        if (pos_ + n + kSlack > out_.size()) [[unlikely]]
            Grow(n);
    }
    [[gnu::noinline]] void Grow(std::size_t n) { out_.resize(std::max(out_.size() * 2, pos_ + n + kSlack + 4096)); }

    std::string& out_;
    std::size_t pos_;  // bytes of out_ written; the rest is room to grow
};

bool HasBreak(std::string_view text) {
    const char* end = text.data() + text.size();
    return FindFirstOf<'\r', '\n'>(text.data(), end) != end;
}

}  // namespace

// Writes nodes with the model's internals at hand.
class XmlWriter {
public:
    static void WriteNode(Sink& out, const XmlNode& node, int level) {
        if (node.Kind() == XmlNodeKind::kDocument) {
            for (const XmlNode* child : node.Children()) WriteNode(out, *child, level);
        } else if (node.IsElement()) {
            WriteElement(out, node, level);
        } else {
            WriteLeaf(out, node);
        }
    }

private:
    static void PutAttributes(Sink& out, const XmlNode& node) {
        for (const XmlAttribute* attr = node.attributes_; attr != nullptr; attr = attr->next_) {
            out.Put(' ');
            out.Put(attr->Name());
            out.Put("=\"");
            if (attr->bytes_)
                out.PutBase64(attr->TextView());
            else
                out.PutEscaped(attr->TextView());
            out.Put('"');
        }
    }

    // Writes a node that is not an element and tells whether its text holds a
    // line break.
    static bool WriteLeaf(Sink& out, const XmlNode& node) {
        const std::size_t start = out.Pos();
        switch (node.Kind()) {
            case XmlNodeKind::kText:
                out.PutEscaped(node.NodeText());
                break;
            case XmlNodeKind::kCData:
                out.Put("<![CDATA[");
                out.Put(node.NodeText());
                out.Put("]]>");
                break;
            case XmlNodeKind::kComment:
                out.Put("<!--");
                out.Put(node.NodeText());
                out.Put("-->");
                break;
            case XmlNodeKind::kProcessingInstruction:
                out.Put("<?");
                out.Put(node.Name());
                if (!node.NodeText().empty()) {
                    out.Put(' ');
                    out.Put(node.NodeText());
                } else {
                    PutAttributes(out, node);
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
        XmlRef next;  // the next child to write, 0 for none
        int level;
        std::size_t tagEnd;        // where ">" of the start tag stands
        std::size_t contentStart;  // first byte of the content
        bool hasBreak;             // the content holds CR or LF
    };

    static void OpenElement(Sink& out, std::vector<Frame>& stack, const XmlNode& node, int level) {
        out.Put("\r\n");
        out.Repeat('\t', static_cast<std::size_t>(level));
        out.Put('<');
        out.Put(node.Name());
        PutAttributes(out, node);
        const std::size_t tagEnd = out.Pos();
        out.Put('>');
        // Built in its place: a copy of it made just after its fields were
        // written would wait for those writes.
        Frame& frame = stack.emplace_back(Frame{&node, node.first_, level, tagEnd, out.Pos(), false});
        if (node.first_ == 0) {
            if (node.bytes_) {
                out.PutBase64(node.ValueView());
            } else {
                out.PutEscaped(node.ValueView());
                frame.hasBreak = HasBreak(out.Since(frame.contentStart));
            }
        }
    }

    static void CloseElement(Sink& out, const Frame& frame) {
        const std::size_t contentSize = out.Pos() - frame.contentStart;
        if (contentSize == 0) {
            out.Cut(frame.tagEnd);
            out.Put("/>");
            return;
        }
        if (frame.hasBreak) {
            const bool endsWithCrLf =
                contentSize >= 2 && out.At(out.Pos() - 2) == '\r' && out.At(out.Pos() - 1) == '\n';
            if (!endsWithCrLf) out.Put("\r\n");
            out.Repeat('\t', static_cast<std::size_t>(frame.level));
        }
        out.Put("</");
        out.Put(frame.node->Name());
        out.Put('>');
    }

    static void WriteElement(Sink& out, const XmlNode& node, int level) {
        const XmlArena& arena = *node.arena_;
        std::vector<Frame> stack;
        OpenElement(out, stack, node, level);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == 0) {
                const Frame done = top;
                stack.pop_back();
                CloseElement(out, done);
                // An element always begins with CR LF, so its parent's content holds a break.
                if (!stack.empty()) stack.back().hasBreak = true;
                continue;
            }
            const XmlNode& child = *arena.NodeAt(top.next);
            top.next = child.next_;
            if (child.IsElement()) {
                OpenElement(out, stack, child, top.level + 1);
            } else if (WriteLeaf(out, child)) {
                top.hasBreak = true;
            }
        }
    }
};

void WriteXml(std::string& out, const XmlNode& node, int level) {
    Sink sink(out);
    XmlWriter::WriteNode(sink, node, level);
}

}  // namespace orvex
