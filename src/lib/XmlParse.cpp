/*
 * Turns XML text of one byte per character into a tree of XmlNode objects, in one forward pass of
 * a shared cursor. The main loop looks at the byte under the cursor and hands each construct to a
 * Read method, which leaves the cursor just past what it took. Open elements sit on an explicit
 * stack, so parsing deep nesting does not deepen the call stack. Syntax errors throw Error, mostly
 * with the cursor's line and column, so some paths move the cursor before they fail. The finished
 * tree replaces the document's content only on success.
 */
#include <array>
#include <cstring>
#include <unordered_map>

#include "Cp1251.h"
#include "ExceptionUtils.h"
#include "StrUtils.h"
#include "Xml.h"

namespace orvex {
namespace {

// Tells for each byte value whether it may begin a name and whether it may continue one, so
// reading a name costs one look-up a byte. Start bytes are part bytes too: "a-1" is a name, "-a1"
// is not.
struct NameTables {
    std::array<bool, 256> start{};
    std::array<bool, 256> part{};
    NameTables() {
        for (int c = 0; c < 256; ++c) {
            const char ch = static_cast<char>(c);
            start[c] = IsLetter(ch) || ch == '_';
            part[c] = start[c] || IsDigit(ch) || ch == '-' || ch == '.' || ch == ':';
        }
    }
};

// The tables are built on the first call; a local static is initialised once even when several
// threads arrive together.
const NameTables& Names() {
    static const NameTables tables;
    return tables;
}

// The cast matters where char is signed: byte 0xE0 would be -32 there and pass for a blank.
// Control bytes, zero included, do count as blank.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

// Reads one text into a document node, from the first byte to the last, with
// an explicit stack of open elements.
class XmlParser {
public:
    // The text is held as a view and the node and limits by reference, so all three must outlive
    // the parser.
    XmlParser(std::string_view text, XmlNode& top, const XmlLimits& limits)
        : s_(text), top_(top), names_(Names()), limits_(limits) {}

    // Each turn consumes one construct. For "<a>x<b/></a>", a goes into list 0 and onto the stack,
    // x and b gather in list 1, b is not pushed because it has no content, and "</a>" moves list 1
    // into a. The document stays at the bottom of the stack, so a size of 1 means that no element
    // is open.
    void Run() {
        std::vector<XmlNode*> open{&top_};
        pending_.resize(1);
        std::string text;
        while (true) {
            XmlNode* parent = open.back();
            // Must be set anew each turn, after any push or pop: Add files nodes under this depth,
            // and a stale value would give them to another parent.
            depth_ = open.size() - 1;
            auto& siblings = pending_[depth_];
            if (pos_ == s_.size()) {
                if (open.size() == 1) break;
                Fail(Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), "</" + parent->name_ + ">", Line(), Column()));
            }
            if (s_[pos_] != '<') {
                ReadText(text);
                // Blank runs leave no node, so the indentation between tags disappears from the
                // tree.
                if (text.empty()) continue;
                // Text on both sides of a skipped DOCTYPE makes one run.
                if (!siblings.empty() && siblings.back()->kind_ == XmlNodeKind::Text)
                    siblings.back()->text_ += text;
                else
                    Add(*parent, std::make_unique<XmlNode>(XmlNodeKind::Text, std::string(), std::move(text)));
                continue;
            }
            if (Peek(1) == '/') {
                if (open.size() == 1) break;  // a top-level end tag ends the document
                ReadEndTag(parent->name_);
                Close(*parent, open.size() - 1);
                open.pop_back();
                continue;
            }
            if (Peek(1) == '?') {
                ReadProcessingInstruction(*parent);
            } else if (Peek(1) == '!') {
                ReadDeclaration(*parent);
            } else {
                ++pos_;
                // Counted over the whole document and before the name is read: with a limit of 3
                // the fourth start tag fails.
                if (++elements_ > limits_.elements)
                    Fail(std::string(Ru<"Слишком много элементов: больше ">()) + std::to_string(limits_.elements));
                XmlNode& element = Add(*parent, XmlNode::NewElement(ReadName()));
                if (ReadAttributes(element)) {
                    // This pointer stays valid while lists grow and are handed over, because they
                    // hold owning pointers and the node itself never moves.
                    open.push_back(&element);
                    // A list is made when its depth is first reached and reused by later elements
                    // there, Close having emptied it. Growth here may invalidate the siblings
                    // reference, which must not be used after this point.
                    if (pending_.size() < open.size()) pending_.emplace_back();
                }
            }
        }
        // Until this call the document node has no children; if parsing fails earlier, the nodes
        // gathered are destroyed with the parser.
        Close(top_, 0);
    }

private:
    // Past the end this gives a zero byte, which equals none of the marks the callers test for, so
    // they need no end check of their own.
    char Peek(std::size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool AtEnd() const { return pos_ >= s_.size(); }

    // Counts from the start of the text on every call, so it suits failure messages but not the
    // reading loops.
    int Line() const {
        int line = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
        return line;
    }
    // Counts bytes from 1 after the last line feed. In "ab\ncd" with the cursor on d, offset 4,
    // the line feed is at 2 and the column is 2.
    int Column() const {
        const std::size_t upTo = std::min(pos_, s_.size());
        const std::size_t nl = s_.substr(0, upTo).rfind('\n');
        return static_cast<int>(nl == std::string_view::npos ? upTo + 1 : upTo - nl);
    }
    [[noreturn]] void Fail(const std::string& message) const { throw Error(message); }
    [[noreturn]] void FailAt(std::string_view format) const { Fail(Format(format, Line(), Column())); }

    // Matches `expected` at the position or fails with the rest of it from
    // the first byte that differs.
    void Expect(std::string_view expected) {
        // The cursor moves with each match, so the message and the position agree: expecting "/>"
        // at "/x" asks for ">" at the x. At the end of the text a non-empty expectation cannot
        // match, and callers use that to raise their error.
        for (std::size_t k = 0; k < expected.size(); ++k, ++pos_) {
            if (AtEnd() || s_[pos_] != expected[k])
                Fail(Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), expected.substr(k), Line(), Column()));
        }
    }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(s_[pos_])) ++pos_;
    }

    // Children gather in the list of their depth and move into their parent,
    // in one allocation, when it closes.
    XmlNode& Add(XmlNode& parent, XmlNodePtr node) {
        node->parent_ = &parent;
        auto& siblings = pending_[depth_];
        siblings.push_back(std::move(node));
        return *siblings.back();
    }
    void Close(XmlNode& element, std::size_t depth) {
        auto& children = pending_[depth];
        element.children_.reserve(children.size());
        for (auto& child : children) element.children_.push_back(std::move(child));
        // Drops the emptied pointers; the next element at this depth must find no children of this
        // one.
        children.clear();
    }

    std::string ReadName() {
        if (AtEnd() || !names_.start[static_cast<unsigned char>(s_[pos_])])
            FailAt(Ru<"Имя должно начинаться с буквы или \"_\" (стр. %d, поз. %d)">());
        // The first byte has passed the stricter start table, so the loop needs only the part
        // table.
        const std::size_t begin = pos_++;
        while (!AtEnd() && names_.part[static_cast<unsigned char>(s_[pos_])]) ++pos_;
        return std::string(s_.substr(begin, pos_ - begin));
    }

    // Text up to the next "<", references replaced; empty when the run holds
    // only bytes up to 32.
    void ReadText(std::string& out) {
        out.clear();
        const char* lt = static_cast<const char*>(std::memchr(s_.data() + pos_, '<', s_.size() - pos_));
        const std::size_t end = lt ? static_cast<std::size_t>(lt - s_.data()) : s_.size();
        bool blank = true;
        // Each turn copies the plain bytes before the next "&" and then one decoded reference:
        // "a&lt;b" is appended as "a", "<" and "b".
        while (pos_ < end) {
            const char* amp = static_cast<const char*>(std::memchr(s_.data() + pos_, '&', end - pos_));
            const std::size_t stop = amp ? static_cast<std::size_t>(amp - s_.data()) : end;
            for (std::size_t i = pos_; i < stop && blank; ++i) blank = IsBlank(s_[i]);
            out.append(s_.data() + pos_, stop - pos_);
            pos_ = stop;
            if (amp) {
                // A reference counts by the byte it yields, so a run of nothing but "&#32;" is
                // still blank and gets dropped.
                const char c = ReadReference();
                blank = blank && IsBlank(c);
                out += c;
            }
        }
        if (blank) out.clear();
    }

    // At "&": reads an entity or numeric reference and gives its byte.
    char ReadReference() {
        ++pos_;
        if (AtEnd()) FailAt(Ru<"Ожидается \"#\" или имя упрамляющего символа (стр. %d, поз. %d)">());
        unsigned code = 0;
        if (s_[pos_] == '#') {
            ++pos_;
            const bool hex = !AtEnd() && s_[pos_] == 'x';
            if (hex) ++pos_;
            const std::size_t begin = pos_;
            while (!AtEnd()) {
                const int d = hex ? HexDigitValue(s_[pos_]) : (IsDigit(s_[pos_]) ? s_[pos_] - '0' : -1);
                if (d < 0) break;
                // The cap keeps a long row of digits from wrapping round to a small code. The
                // largest intermediate value, 0x110000 * 16 + 15, still fits in 32 bits.
                code = std::min(code * (hex ? 16u : 10u) + static_cast<unsigned>(d), 0x110000u);
                ++pos_;
            }
            // An unmoved cursor means that no digit was read, as in "&#;" or "&#x;".
            if (pos_ == begin)
                FailAt(hex ? Ru<"Ожидается шестнадцатеричное число (стр. %d, поз. %d)">()
                           : Ru<"Ожидается число (стр. %d, поз. %d)">());
            Expect(";");
            // One byte a character: a code above 255 has no byte of its own.
            return code > 255 ? '?' : static_cast<char>(code);
        }
        const std::size_t begin = pos_;
        const std::string name = ReadName();
        char c = 0;
        if (name == "amp")
            c = '&';
        else if (name == "lt")
            c = '<';
        else if (name == "gt")
            c = '>';
        else if (name == "quot")
            c = '"';
        else if (name == "apos")
            c = '\'';
        else {
            // Goes back to the first byte of the name, so that the message points there and not
            // behind it.
            pos_ = begin;
            FailAt(Ru<"Некорректное имя управляющего символа (стр. %d, поз. %d)">());
        }
        Expect(";");
        return c;
    }

    // After the element's name: attributes and "/>" or ">". True when the
    // element has content to read.
    bool ReadAttributes(XmlNode& element) {
        if (AtEnd()) Fail(std::string(Ru<"Не завершено определение элемента">()));
        const char next = s_[pos_];
        // ReadName stops at the first byte that cannot belong to a name, so something like "<a="
        // is caught here.
        if (!IsBlank(next) && next != '/' && next != '>')
            Fail(std::string(Ru<"Некорретный символ в имени элемента">()));
        // Both containers are shared by all tags; entries left from the previous tag would
        // otherwise turn up in this one.
        attributes_.clear();
        attributeIndex_.clear();
        while (true) {
            SkipBlanks();
            // Expect always throws here, which keeps the next line from reading past the text.
            if (AtEnd()) Expect(">");
            const char c = s_[pos_];
            if (c == '/' || c == '>') {
                // Attributes gathered first go in with one allocation.
                element.attributes_.reserve(attributes_.size());
                for (auto& attribute : attributes_) element.attributes_.push_back(std::move(attribute));
            }
            if (c == '/') {
                Expect("/>");
                return false;
            }
            if (c == '>') {
                ++pos_;
                return true;
            }
            ReadAttribute(attributes_);
        }
    }

    // Reads name="value" into the list; a name given twice keeps its first
    // place and its last value.
    void ReadAttribute(std::vector<XmlAttribute>& into) {
        std::string name = ReadName();
        SkipBlanks();
        Expect("=");
        SkipBlanks();
        if (AtEnd()) FailAt(Ru<"Ожидается значение атрибута (стр. %d, поз. %d)">());
        const char quote = s_[pos_];
        if (quote != '"' && quote != '\'') FailAt(Ru<"Ожидается строковая константа (стр. %d, поз. %d)">());
        ++pos_;
        const char* close = static_cast<const char*>(std::memchr(s_.data() + pos_, quote, s_.size() - pos_));
        const std::size_t end = close ? static_cast<std::size_t>(close - s_.data()) : s_.size();
        const std::string_view raw = s_.substr(pos_, end - pos_);
        std::string value;
        // A value without references is copied whole. One with no closing quote takes the loop
        // instead, which reports whichever fault comes first: a bad reference, a "<" or the end of
        // the text.
        if (raw.find_first_of("<&") == std::string_view::npos && close != nullptr) {
            value.assign(raw);
            pos_ = end;
        } else {
            while (true) {
                // The view of the opening quote makes the message ask for the same kind of quote.
                if (AtEnd()) Expect(std::string_view(&quote, 1));
                const char c = s_[pos_];
                if (c == quote) break;
                if (c == '<')
                    FailAt(Ru<"Символ \"<\" не может использоваться в значениях атрибутов (стр. %d, поз. %d)">());
                if (c == '&') {
                    // Only raw bytes are compared with the quote, so "&quot;" adds a quote to the
                    // value without ending it.
                    value += ReadReference();
                } else {
                    value += c;
                    ++pos_;
                }
            }
        }
        ++pos_;
        // Runs over the whole document and includes repeated names and the attributes of the XML
        // declaration.
        if (++attributeCount_ > limits_.attributes)
            Fail(std::string(Ru<"Слишком много атрибутов: больше ">()) + std::to_string(limits_.attributes));
        // Few attributes are looked through; many go through an index, so a
        // tag of thousands of them costs no more than their length.
        constexpr std::size_t kLinear = 16;
        // The index describes attributes_ alone, so a declaration's own list must stay out of it.
        // The 17th distinct attribute is the first to get here: the 16 present are indexed as 0 to
        // 15 and it takes place 16.
        if (&into == &attributes_ && into.size() >= kLinear) {
            if (attributeIndex_.empty())
                for (std::size_t i = 0; i < into.size(); ++i) attributeIndex_.emplace(into[i].name, i);
            // The index takes its own copy of the name, so the original can still be moved into
            // the list. For a repeated name nothing is inserted and the iterator gives its earlier
            // place.
            const auto [it, added] = attributeIndex_.emplace(name, into.size());
            if (!added) {
                into[it->second].value = std::move(value);
                return;
            }
            into.push_back({std::move(name), XmlValue(std::move(value))});
            return;
        }
        for (auto& attribute : into) {
            if (attribute.name == name) {
                attribute.value = std::move(value);
                return;
            }
        }
        into.push_back({std::move(name), XmlValue(std::move(value))});
    }

    void ReadEndTag(const std::string& name) {
        pos_ += 2;
        // Matches only the length of the name; for element a, "</ab>" passes here and fails at b,
        // where ">" is due.
        Expect(name);
        SkipBlanks();
        Expect(">");
    }

    void ReadProcessingInstruction(XmlNode& parent) {
        pos_ += 2;
        auto pi = std::make_unique<XmlNode>(XmlNodeKind::ProcessingInstruction, ReadName());
        // The comparison is exact, so any other spelling, such as "XML", keeps its content as
        // plain text.
        if (pi->name_ == "xml") {
            // The declaration: its pseudo-attributes are read as attributes.
            while (true) {
                SkipBlanks();
                if (AtEnd() || s_[pos_] == '?') break;
                ReadAttribute(pi->attributes_);
            }
            Expect("?>");
        } else {
            SkipBlanks();
            const std::size_t end = s_.find("?>", pos_);
            // Expect throws at the end of the text, so npos never reaches the arithmetic below.
            if (end == std::string_view::npos) {
                pos_ = s_.size();
                Expect("?>");
            }
            pi->text_.assign(s_.substr(pos_, end - pos_));
            pos_ = end + 2;
        }
        Add(parent, std::move(pi));
    }

    // At "<!": a comment, a CDATA section or a skipped DOCTYPE.
    void ReadDeclaration(XmlNode& parent) {
        pos_ += 2;
        if (Peek(0) == '-') {
            Expect("--");
            Add(parent, std::make_unique<XmlNode>(XmlNodeKind::Comment, std::string(), ReadUpTo("-->")));
        } else if (Peek(0) == '[') {
            Expect("[CDATA[");
            Add(parent, std::make_unique<XmlNode>(XmlNodeKind::CData, std::string(), ReadUpTo("]]>")));
        } else {
            Expect("DOCTYPE");
            const std::size_t end = s_.find('>', pos_);
            if (end == std::string_view::npos) {
                pos_ = s_.size();
                Expect(">");
            }
            pos_ = end + 1;
        }
    }

    // Gives the bytes before the terminator untouched, so "&amp;" in a comment or CDATA section
    // stays five bytes long. A missing terminator is reported at the end of the text, not where
    // the section began.
    std::string ReadUpTo(std::string_view terminator) {
        const std::size_t end = s_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            pos_ = s_.size();
            Expect(terminator);
        }
        std::string content(s_.substr(pos_, end - pos_));
        pos_ = end + terminator.size();
        return content;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;                                        // the depth of the element that takes new children
    std::vector<std::vector<XmlNodePtr>> pending_;                 // children read so far, by depth of their parent
    std::vector<XmlAttribute> attributes_;                         // the attributes of the tag being read
    std::unordered_map<std::string, std::size_t> attributeIndex_;  // their places, once there are many
    XmlNode& top_;
    const NameTables& names_;
    const XmlLimits& limits_;
    std::size_t elements_ = 0, attributeCount_ = 0;  // read so far
};

// The tree grows under a separate node, so a throw discards the partial result. Moving the owner
// at the end leaves that node at its address, and the parent pointers of its children stay valid.
void XmlDocument::Parse(std::string_view text, const XmlLimits& limits) {
    auto top = std::make_unique<XmlNode>(XmlNodeKind::Document);
    top_ = std::make_unique<XmlNode>(XmlNodeKind::Document);  // empty should the parse fail
    XmlParser(text, *top, limits).Run();
    top_ = std::move(top);
}

}  // namespace orvex
