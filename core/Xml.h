// The XML document model of the system's messages and configuration.
//
// Text is windows-1251 bytes, one character per byte; nothing is converted
// on reading or writing. Names are compared exactly, letter case included.
// The writer lays documents out with CR LF line breaks and one TAB per level,
// and the parser keeps the forms that the system's peers rely on (CR LF in
// text, numeric references to any byte, a top-level end tag ending the parse).
//
// A document owns all its nodes, attributes and texts: a parsed document
// keeps one copy of its text, names and values point into it, and everything
// is freed at once with the document. Nodes live as long as their document
// and never move; a node removed by SetValue stays allocated until then.
// Nodes sit in fixed-size chunks of their document and link to each other by
// 32-bit numbers (see XmlArena.h).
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

#include "core/XmlValue.h"

namespace orvex {

enum class XmlNodeKind : std::uint8_t { kElement, kText, kCData, kComment, kProcessingInstruction, kDocument };

class XmlArena;

// A node's number in its document: the chunk it lives in and its slot
// there; 0 is no node.
using XmlRef = std::uint32_t;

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
    std::string_view Name() const { return {name_, nameSize_}; }
    // The value's text form.
    std::string Text() const;
    const XmlAttribute* Next() const { return next_; }

private:
    friend class XmlNode;
    friend class XmlParser;
    friend class XmlArena;
    friend class XmlWriter;
    XmlAttribute() = default;
    // The value as stored: text, or the bytes of a byte array (bytes_),
    // which are written as base64.
    std::string_view TextView() const { return {text_, textSize_}; }

    // 40 bytes.
    const char* name_ = nullptr;
    const char* text_ = nullptr;
    XmlAttribute* next_ = nullptr;  // in the same document
    std::uint32_t nameSize_ = 0, textSize_ = 0;
    bool bytes_ = false;
};

class XmlNode {
public:
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    XmlNodeKind Kind() const { return kind_; }
    bool IsElement() const { return kind_ == XmlNodeKind::kElement; }
    // The element's name or the processing instruction's target.
    std::string_view Name() const { return {name_, nameSize_}; }
    // The text of a text node, CDATA section, comment or processing instruction.
    std::string_view NodeText() const;
    XmlNode* Parent() const;
    XmlNode* Next() const;

    // Children in document order, as node pointers; ChildElements gives a
    // snapshot that later changes do not touch.
    static XmlNode* Link(XmlNode* node) { return node; }
    using ChildList = XmlList<XmlNode, XmlNode*, &XmlNode::Link>;
    ChildList Children() const;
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
    XmlNode(XmlArena& arena, XmlRef self, XmlNodeKind kind) : arena_(&arena), self_(self), kind_(kind) {}

    const XmlAttribute* FindAttr(std::string_view name) const;
    XmlAttribute& AttrSlot(std::string_view name);
    XmlNode* FirstNode() const;
    bool HasValue() const { return first_ == 0 && (textSize_ != 0 || bytes_); }
    // The text form of an element's value.
    std::string ValueText() const;
    std::string_view ValueView() const { return {text_, textSize_}; }
    XmlNode& Append(XmlNode& node);

    // 64 bytes.
    XmlArena* arena_;                     // the document's
    const char* name_ = nullptr;          // element name, PI target
    const char* text_ = nullptr;          // a leaf's text; an element's value while it has no children
    XmlAttribute* attributes_ = nullptr;  // first attribute
    std::uint32_t nameSize_ = 0, textSize_ = 0;
    XmlRef self_;        // this node's number
    XmlRef parent_ = 0;  //
    XmlRef first_ = 0;   // first child
    XmlRef last_ = 0;    // last child
    XmlRef next_ = 0;    // next sibling
    XmlNodeKind kind_;
    bool bytes_ = false;  // the value is a byte array, its bytes in text_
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

    // Bytes of memory that the document has taken for its nodes, attributes
    // and texts, in whole chunks; byte arrays set as values are held apart.
    std::size_t ArenaBytes() const;

private:
    struct ArenaDelete {
        void operator()(XmlArena* arena) const noexcept;
    };
    std::unique_ptr<XmlArena, ArenaDelete> arena_;
    XmlNode* top_;  // kind Document, in the arena
};

// Writes one node at `level` (or a document's top-level nodes) to out.
void WriteXml(std::string& out, const XmlNode& node, int level = 0);

}  // namespace orvex
