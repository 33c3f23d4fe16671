// The XML document model of the system's messages and configuration.
//
// Text is windows-1251 bytes, one character per byte; nothing is converted
// on reading or writing. Names are compared exactly, letter case included.
// The writer lays documents out with CR LF line breaks and one TAB per level,
// and the parser keeps the forms that the system's peers rely on (CR LF in
// text, numeric references to any byte, a top-level end tag ending the parse).
//
// A document owns all its nodes, attributes and texts in one arena: a parsed
// document keeps one copy of its text, names and values point into it, and
// everything is freed at once with the document. Nodes live as long as their
// document and never move; a node removed by SetValue stays allocated until
// then. Inside the arena, nodes link to each other by 32-bit offsets.
//
// Parsing, writing, copying and destroying never recurse, so a document nested
// a million levels deep is handled like any other.
//
// A document and its nodes are not safe for concurrent use; one thread at a
// time works on a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "XmlValue.h"

namespace orvex {

enum class XmlNodeKind : std::uint8_t { Element, Text, CData, Comment, ProcessingInstruction, Document };

class XmlArena;

// Every document's arena is a span of address space of its own, this long and
// aligned to its length, so that whatever lives in it finds the span's start
// from its own address.
inline constexpr std::uintptr_t kXmlRegionSize = std::uintptr_t{1} << 32;

inline std::uintptr_t XmlRegionStart(const void* inside) {
    return reinterpret_cast<std::uintptr_t>(inside) & ~(kXmlRegionSize - 1);
}

// A link from an arena's object to another object of the same arena: the
// target's offset from the arena's start, zero for none. A link is only ever
// set from a pointer, never copied, so that no offset crosses arenas.
template <class T>
class XmlLink {
public:
    XmlLink() = default;
    XmlLink(const XmlLink&) = delete;
    XmlLink& operator=(const XmlLink&) = delete;

    XmlLink& operator=(T* target) {
        offset_ = target == nullptr ? 0 : OffsetOf(target);
        return *this;
    }
    T* get() const { return offset_ == 0 ? nullptr : reinterpret_cast<T*>(XmlRegionStart(this) + offset_); }
    // The target's address without the test for none (then the arena's
    // start): for texts, whose size tells whether there is one.
    T* Address() const { return reinterpret_cast<T*>(XmlRegionStart(this) + offset_); }
    operator T*() const { return get(); }
    T* operator->() const { return get(); }
    bool operator==(std::nullptr_t) const { return offset_ == 0; }

private:
    std::uint32_t OffsetOf(T* target) const;
    std::uint32_t offset_ = 0;
};

template <class T>
std::uint32_t XmlLink<T>::OffsetOf(T* target) const {
    const auto at = reinterpret_cast<std::uintptr_t>(target);
    const std::uintptr_t start = XmlRegionStart(this);
    if (at - start >= kXmlRegionSize) [[unlikely]]
        throw std::logic_error("An XML link would leave its document");
    return static_cast<std::uint32_t>(at - start);
}

// A forward range over a singly linked list; `Deref` turns a link into what
// the range gives.
template <class T, class Ref, Ref (*Deref)(T*)>
class XmlList {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_cvref_t<Ref>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Ref;
        iterator() = default;
        explicit iterator(T* at) : at_(at) {}
        Ref operator*() const { return Deref(at_); }
        iterator& operator++() {
            at_ = at_->Next();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator&) const = default;

    private:
        T* at_ = nullptr;
    };

    explicit XmlList(T* first) : first_(first) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(); }
    bool empty() const { return first_ == nullptr; }

private:
    T* first_;
};

class XmlAttribute {
public:
    std::string_view Name() const { return {name_.Address(), nameSize_}; }
    // The value's text form.
    std::string Text() const;
    const XmlAttribute* Next() const { return next_; }

private:
    friend class XmlNode;
    friend class XmlParser;
    friend class XmlArena;
    friend class XmlWriter;
    XmlAttribute() = default;
    // The value as stored: text, or a byte array written as base64.
    bool IsText() const { return bytes_ == nullptr; }
    std::string_view TextView() const { return {text_.Address(), textSize_}; }

    // 24 bytes.
    XmlLink<XmlAttribute> next_;
    XmlLink<const char> name_;
    XmlLink<const char> text_;
    XmlLink<const XmlBytes> bytes_;  // set instead of text
    std::uint32_t nameSize_ = 0, textSize_ = 0;
};

class XmlNode {
public:
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    XmlNodeKind Kind() const { return kind_; }
    bool IsElement() const { return kind_ == XmlNodeKind::Element; }
    // The element's name or the processing instruction's target.
    std::string_view Name() const { return {name_.Address(), nameSize_}; }
    // The text of a text node, CDATA section, comment or processing instruction.
    std::string_view NodeText() const;
    XmlNode* Parent() const { return parent_; }
    XmlNode* Next() const { return next_; }

    // Children in document order, as node pointers; ChildElements gives a
    // snapshot that later changes do not touch.
    static XmlNode* Link(XmlNode* node) { return node; }
    using ChildList = XmlList<XmlNode, XmlNode*, &XmlNode::Link>;
    ChildList Children() const { return ChildList(first_); }
    std::vector<XmlNode*> ChildElements(std::string_view name) const;
    XmlNode* FirstChild(std::string_view name) const;
    // The first child element `childName` whose attribute `attrName` has
    // exactly the text `value`.
    XmlNode* ChildByAttr(std::string_view childName, std::string_view attrName, std::string_view value) const;
    // Text() of the first child element `name`, or `fallback` when there is none.
    std::string ChildText(std::string_view name, std::string_view fallback) const;
    // The texts of child elements (recursively), text nodes and CDATA sections
    // (trimmed of bytes up to 32), non-empty ones joined by one blank; an element
    // without children gives the text form of its value.
    std::string Text() const;

    static const XmlAttribute& AttributeOf(const XmlAttribute* a) { return *a; }
    using AttributeList = XmlList<const XmlAttribute, const XmlAttribute&, &XmlNode::AttributeOf>;
    // Attributes with unique names, in order of first setting.
    AttributeList Attributes() const { return AttributeList(attributes_); }
    bool HasAttr(std::string_view name) const { return FindAttr(name) != nullptr; }
    // Fails with "Не задан атрибут "<name>"" when the attribute is missing.
    std::string Attr(std::string_view name) const;
    std::string Attr(std::string_view name, std::string_view fallback) const;
    std::int32_t IntAttr(std::string_view name, std::int32_t fallback) const;
    bool BoolAttr(std::string_view name, bool fallback) const;
    double NumAttr(std::string_view name, double fallback) const;
    double NumAttr(std::string_view name) const;  // fails when missing, as Attr
    // Adds the attribute at the end, or replaces the value in its place. Typed
    // values are kept in their text form (a byte array as it is).
    void SetAttr(std::string_view name, XmlValue value);
    void SetAttr(std::string_view name, std::string_view text);
    void SetAttr(std::string_view name, const char* text) { SetAttr(name, std::string_view(text)); }
    void SetAttr(std::string_view name, const std::string& text) { SetAttr(name, std::string_view(text)); }
    void SetAttr(std::string_view name, int value) { SetAttr(name, XmlValue(std::int64_t{value})); }
    void SetAttr(std::string_view name, std::int64_t value) { SetAttr(name, XmlValue(value)); }
    void SetAttr(std::string_view name, double value) { SetAttr(name, XmlValue(value)); }

    // A new last child element, also when one of that name exists.
    XmlNode& AppendElement(std::string_view name);
    // Removes all children; the element then holds the value.
    void SetValue(XmlValue value);
    void SetText(std::string_view text);
    // Adds a copy of `source` and everything under it (from any document) as
    // the last child. A non-empty value of this element first becomes a text
    // child in front of it.
    XmlNode& AppendCopy(const XmlNode& source);

    // The node written at level 0, without declaration.
    std::string Serialise() const;

private:
    friend class XmlParser;
    friend class XmlArena;
    friend class XmlDocument;
    friend class XmlWriter;
    explicit XmlNode(XmlNodeKind kind) : kind_(kind) {}

    const XmlAttribute* FindAttr(std::string_view name) const;
    XmlAttribute& AttrSlot(std::string_view name, XmlArena& arena);
    XmlArena& Arena() const;
    bool HasValue() const { return first_ == nullptr && (textSize_ != 0 || bytes_); }
    // The text form of an element's value.
    std::string ValueText() const;
    std::string_view ValueView() const { return {text_.Address(), textSize_}; }
    XmlNode& Append(XmlNode& node);

    // 36 bytes.
    XmlLink<XmlNode> parent_;
    XmlLink<XmlNode> first_;            // first child
    XmlLink<XmlNode> next_;             // next sibling
    XmlLink<XmlAttribute> attributes_;  // first attribute
    XmlLink<const char> name_;          // element name, PI target
    // The text of a leaf; an element's value while it has no children (a
    // byte array when bytes_), its last child while it has.
    union {
        XmlLink<const char> text_{};
        XmlLink<const XmlBytes> valueBytes_;
        XmlLink<XmlNode> last_;
    };
    std::uint32_t nameSize_ = 0, textSize_ = 0;
    XmlNodeKind kind_;
    bool bytes_ = false;
};

// Bounds on what one parse may build; a text that passes one fails.
struct XmlLimits {
    std::size_t elements = static_cast<std::size_t>(-1);
    std::size_t attributes = static_cast<std::size_t>(-1);
};

class XmlDocument {
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;

    // A document holding the declaration
    // <?xml version="<version>" encoding="windows-1251"?> and a root element.
    static XmlDocument New(std::string_view rootName, std::string_view version = "1.0");

    // Replaces the content by the parsed text. On failure (an Error with the
    // parser's message, line and position) the document is left empty.
    void Parse(std::string_view text, const XmlLimits& limits = {});
    // Parses a file; failures read "<reason> (файл: "<path>")".
    void LoadFile(const std::string& path);

    // The first top-level element, or none.
    XmlNode* DocumentElement() const;
    // The node whose children are the top-level nodes.
    XmlNode& Top() const { return *top_; }
    std::string Serialise() const;

    // Bytes of memory that the document's arena has put to use, in whole
    // pages; byte arrays set as values are held apart, on the heap.
    std::size_t ArenaBytes() const;

private:
    struct ArenaRelease {
        void operator()(XmlArena* arena) const noexcept;
    };
    std::unique_ptr<XmlArena, ArenaRelease> arena_;
    XmlNode* top_;  // kind Document, in the arena
};

// Writes one node at `level` (or a document's top-level nodes) to out.
void WriteXml(std::string& out, const XmlNode& node, int level = 0);

}  // namespace orvex
