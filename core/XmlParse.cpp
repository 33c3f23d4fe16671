#include <array>
#include <cstring>
#include <unordered_map>

#include "core/ByteScan.h"
#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "core/Xml.h"
#include "core/XmlArena.h"

namespace orvex {
namespace {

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

const NameTables& Names() {
    static const NameTables tables;
    return tables;
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

// Reads one text into a document. The document keeps a copy of the text;
// names and values are views into the copy, and a value holding references
// is decoded over its own place there (the decoded text is never longer).
// The original is what is read, so positions in messages stay right.
class XmlParser {
public:
    XmlParser(std::string_view text, XmlArena& arena, const XmlLimits& limits)
        : s_(text), arena_(arena), names_(Names()), limits_(limits) {}

    void Run() {
        buf_ = arena_.TextRoom(s_.size());
        if (!s_.empty()) std::memcpy(buf_, s_.data(), s_.size());
        XmlNode& top = arena_.Top();
        std::vector<XmlNode*> open{&top};
        while (true) {
            XmlNode* parent = open.back();
            if (pos_ == s_.size()) {
                if (open.size() == 1) break;
                Fail(Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), "</" + std::string(parent->Name()) + ">",
                            Line(), Column()));
            }
            if (s_[pos_] != '<') {
                const std::string_view text = ReadText();
                if (text.data() == nullptr) continue;
                // Text on both sides of a skipped DOCTYPE makes one run.
                XmlNode* const last = arena_.Node(parent->last_);
                if (last != nullptr && last->kind_ == XmlNodeKind::kText)
                    Join(*last, text);
                else
                    parent->Append(Leaf(XmlNodeKind::kText, text));
                continue;
            }
            if (Peek(1) == '/') {
                if (open.size() == 1) break;  // a top-level end tag ends the document
                ReadEndTag(parent->Name());
                open.pop_back();
                continue;
            }
            if (Peek(1) == '?') {
                ReadProcessingInstruction(*parent);
            } else if (Peek(1) == '!') {
                ReadDeclaration(*parent);
            } else {
                ++pos_;
                if (++elements_ > limits_.elements)
                    Fail(std::string(Ru<"Слишком много элементов: больше ">()) + std::to_string(limits_.elements));
                XmlNode& element = arena_.NewNode(XmlNodeKind::kElement);
                SetName(element, ReadName());
                parent->Append(element);
                if (ReadAttributes(element)) open.push_back(&element);
            }
        }
    }

private:
    char Peek(std::size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool AtEnd() const { return pos_ >= s_.size(); }

    int Line() const {
        int line = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
        return line;
    }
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
        if (s_.size() - pos_ >= expected.size() && std::memcmp(s_.data() + pos_, expected.data(), expected.size()) == 0)
            [[likely]] {
            pos_ += expected.size();
            return;
        }
        ExpectFailed(expected);
    }
    [[noreturn, gnu::noinline]] void ExpectFailed(std::string_view expected) {
        for (std::size_t k = 0; k < expected.size(); ++k, ++pos_) {
            if (AtEnd() || s_[pos_] != expected[k])
                Fail(Format(Ru<"Ожидается \"%s\" (стр. %d, поз. %d)">(), expected.substr(k), Line(), Column()));
        }
        Fail("unreachable");
    }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(s_[pos_])) ++pos_;
    }

    // The copy's bytes at the place of `original`, a piece of the text.
    std::string_view InCopy(std::string_view original) const {
        return {buf_ + (original.data() - s_.data()), original.size()};
    }

    static void SetName(XmlNode& node, std::string_view name) {
        node.name_ = name.data();
        node.nameSize_ = static_cast<std::uint32_t>(name.size());
    }
    XmlNode& Leaf(XmlNodeKind kind, std::string_view text) {
        XmlNode& node = arena_.NewNode(kind);
        node.text_ = text.data();
        node.textSize_ = static_cast<std::uint32_t>(text.size());
        return node;
    }
    // Appends a later run of the copy to a text node of this parse, whose
    // text lies earlier in the copy: the run moves up to the end of the text,
    // over the skipped bytes between them, which nothing reads. Each run moves
    // once, so a text broken by any number of DOCTYPEs costs its length.
    void Join(XmlNode& node, std::string_view more) {
        char* const end = buf_ + (node.text_ - buf_) + node.textSize_;
        std::memmove(end, more.data(), more.size());
        node.textSize_ += static_cast<std::uint32_t>(more.size());
    }

    // A name in the original text.
    std::string_view ReadName() {
        if (AtEnd() || !names_.start[static_cast<unsigned char>(s_[pos_])])
            FailAt(Ru<"Имя должно начинаться с буквы или \"_\" (стр. %d, поз. %d)">());
        const std::size_t begin = pos_++;
        while (!AtEnd() && names_.part[static_cast<unsigned char>(s_[pos_])]) ++pos_;
        return InCopy(s_.substr(begin, pos_ - begin));
    }

    // Text up to the next "<", references replaced, in the copy; no data
    // when the run holds only bytes up to 32.
    std::string_view ReadText() {
        const char* const data = s_.data();
        const char* const last = data + s_.size();
        char* out = buf_ + pos_;
        std::size_t size = 0;
        bool blank = true;
        while (true) {
            const char* stop = FindFirstOf<'<', '&'>(data + pos_, last);
            const std::size_t n = static_cast<std::size_t>(stop - (data + pos_));
            for (std::size_t i = pos_; i < pos_ + n && blank; ++i) blank = IsBlank(s_[i]);
            // Bytes move only once a reference has made the text shorter.
            if (out + size != buf_ + pos_) std::memcpy(out + size, data + pos_, n);
            size += n;
            pos_ += n;
            if (stop == last || *stop == '<') break;
            const char c = ReadReference();
            blank = blank && IsBlank(c);
            out[size++] = c;
        }
        if (blank) return {};
        return {out, size};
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
                code = std::min(code * (hex ? 16u : 10u) + static_cast<unsigned>(d), 0x110000u);
                ++pos_;
            }
            if (pos_ == begin)
                FailAt(hex ? Ru<"Ожидается шестнадцатеричное число (стр. %d, поз. %d)">()
                           : Ru<"Ожидается число (стр. %d, поз. %d)">());
            Expect(";");
            // One byte a character: a code above 255 has no byte of its own.
            return code > 255 ? '?' : static_cast<char>(code);
        }
        const std::size_t begin = pos_;
        ReadName();
        const std::string_view name = s_.substr(begin, pos_ - begin);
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
        if (!IsBlank(next) && next != '/' && next != '>')
            Fail(std::string(Ru<"Некорретный символ в имени элемента">()));
        XmlAttribute* last = nullptr;
        StartTag();
        while (true) {
            SkipBlanks();
            if (AtEnd()) Expect(">");
            const char c = s_[pos_];
            if (c == '/') {
                Expect("/>");
                return false;
            }
            if (c == '>') {
                ++pos_;
                return true;
            }
            ReadAttribute(element, last);
        }
    }

    // Before the attributes of a tag: none read yet.
    void StartTag() {
        tagAttributes_ = 0;
        attributeIndex_.clear();
    }

    // Reads name="value" into the node's list, whose last attribute is
    // `last`; a name given twice keeps its first place and its last value.
    void ReadAttribute(XmlNode& node, XmlAttribute*& last) {
        const std::string_view name = ReadName();
        SkipBlanks();
        Expect("=");
        SkipBlanks();
        if (AtEnd()) FailAt(Ru<"Ожидается значение атрибута (стр. %d, поз. %d)">());
        const char quote = s_[pos_];
        if (quote != '"' && quote != '\'') FailAt(Ru<"Ожидается строковая константа (стр. %d, поз. %d)">());
        ++pos_;
        const char* const textEnd = s_.data() + s_.size();
        const char* stop = quote == '"' ? FindFirstOf<'"', '&', '<'>(s_.data() + pos_, textEnd)
                                        : FindFirstOf<'\'', '&', '<'>(s_.data() + pos_, textEnd);
        std::string_view value;
        if (stop != textEnd && *stop == quote) {
            value = InCopy(s_.substr(pos_, static_cast<std::size_t>(stop - s_.data()) - pos_));
            pos_ = static_cast<std::size_t>(stop - s_.data());
        } else {
            char* out = buf_ + pos_;
            std::size_t size = 0;
            while (true) {
                if (AtEnd()) Expect(std::string_view(&quote, 1));
                const char c = s_[pos_];
                if (c == quote) break;
                if (c == '<')
                    FailAt(Ru<"Символ \"<\" не может использоваться в значениях атрибутов (стр. %d, поз. %d)">());
                if (c == '&') {
                    out[size++] = ReadReference();
                } else {
                    out[size++] = c;
                    ++pos_;
                }
            }
            value = {out, size};
        }
        ++pos_;
        if (++attributeCount_ > limits_.attributes)
            Fail(std::string(Ru<"Слишком много атрибутов: больше ">()) + std::to_string(limits_.attributes));
        XmlAttribute* same = nullptr;
        // Few attributes are looked through; many go through an index, so a
        // tag of thousands of them costs no more than their length.
        constexpr std::size_t kLinear = 16;
        if (tagAttributes_ >= kLinear) {
            if (attributeIndex_.empty())
                for (XmlAttribute* a = node.attributes_; a != nullptr; a = a->next_)
                    attributeIndex_.emplace(a->Name(), a);
            const auto [it, added] = attributeIndex_.emplace(name, nullptr);
            if (!added) same = it->second;
        } else {
            for (XmlAttribute* a = node.attributes_; a != nullptr && same == nullptr; a = a->next_)
                if (a->Name() == name) same = a;
        }
        if (same == nullptr) {
            same = &arena_.NewAttribute();
            same->name_ = name.data();
            same->nameSize_ = static_cast<std::uint32_t>(name.size());
            if (last == nullptr)
                node.attributes_ = same;
            else
                last->next_ = same;
            last = same;
            ++tagAttributes_;
            if (!attributeIndex_.empty()) attributeIndex_[name] = same;
        }
        same->text_ = value.data();
        same->textSize_ = static_cast<std::uint32_t>(value.size());
    }

    void ReadEndTag(std::string_view name) {
        pos_ += 2;
        Expect(name);
        SkipBlanks();
        Expect(">");
    }

    void ReadProcessingInstruction(XmlNode& parent) {
        pos_ += 2;
        XmlNode& pi = arena_.NewNode(XmlNodeKind::kProcessingInstruction);
        SetName(pi, ReadName());
        if (pi.Name() == "xml") {
            // The declaration: its pseudo-attributes are read as attributes,
            // as many as a tag may have.
            XmlAttribute* last = nullptr;
            StartTag();
            while (true) {
                SkipBlanks();
                if (AtEnd() || s_[pos_] == '?') break;
                ReadAttribute(pi, last);
            }
            Expect("?>");
        } else {
            SkipBlanks();
            const std::size_t end = s_.find("?>", pos_);
            if (end == std::string_view::npos) {
                pos_ = s_.size();
                Expect("?>");
            }
            const std::string_view content = InCopy(s_.substr(pos_, end - pos_));
            pi.text_ = content.data();
            pi.textSize_ = static_cast<std::uint32_t>(content.size());
            pos_ = end + 2;
        }
        parent.Append(pi);
    }

    // At "<!": a comment, a CDATA section or a skipped DOCTYPE.
    void ReadDeclaration(XmlNode& parent) {
        pos_ += 2;
        if (Peek(0) == '-') {
            Expect("--");
            parent.Append(Leaf(XmlNodeKind::kComment, ReadUpTo("-->")));
        } else if (Peek(0) == '[') {
            Expect("[CDATA[");
            parent.Append(Leaf(XmlNodeKind::kCData, ReadUpTo("]]>")));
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

    std::string_view ReadUpTo(std::string_view terminator) {
        const std::size_t end = s_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            pos_ = s_.size();
            Expect(terminator);
        }
        const std::string_view content = InCopy(s_.substr(pos_, end - pos_));
        pos_ = end + terminator.size();
        return content;
    }

    std::string_view s_;   // the text as given
    char* buf_ = nullptr;  // the document's copy of it
    std::size_t pos_ = 0;
    XmlArena& arena_;
    std::size_t tagAttributes_ = 0;                                       // of the tag being read
    std::unordered_map<std::string_view, XmlAttribute*> attributeIndex_;  // its attributes, once there are many
    const NameTables& names_;
    const XmlLimits& limits_;
    std::size_t elements_ = 0, attributeCount_ = 0;  // read so far
};

void XmlDocument::Parse(std::string_view text, const XmlLimits& limits) {
    if (text.size() > UINT32_MAX) throw Error("An XML text is longer than 4 GiB");
    // A new arena: the text may lie in this document's.
    std::unique_ptr<XmlArena, ArenaDelete> arena(new XmlArena);
    try {
        XmlParser(text, *arena, limits).Run();
    } catch (...) {
        // Empty, as after a failure; what the failed parse took is freed.
        arena.reset(new XmlArena);
        arena_ = std::move(arena);
        top_ = &arena_->Top();
        throw;
    }
    arena_ = std::move(arena);
    top_ = &arena_->Top();
}

}  // namespace orvex
