// The XML document model of the system's messages and configuration.
//
// Text is windows-1251 bytes, one character per byte; nothing is converted
// on reading or writing. Names are compared exactly, letter case included.
// The writer lays documents out with CR LF line breaks and one TAB per level,
// and the parser keeps the forms that the system's peers rely on (CR LF in
// text, numeric references to any byte, a top-level end tag ending the parse).
//
// Parsing, writing, copying and destroying never recurse, so a document nested
// a million levels deep is handled like any other.
//
// A document and its nodes are not safe for concurrent use; one thread at a
// time works on a document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "XmlValue.h"

namespace orvex {

enum class XmlNodeKind { Element, Text, CData, Comment, ProcessingInstruction, Document };

struct XmlAttribute {
    std::string name;
    XmlValue value;  // text when read from a document, typed when set by the system
};

class XmlNode;
using XmlNodePtr = std::unique_ptr<XmlNode>;

class XmlNode {
public:
    explicit XmlNode(XmlNodeKind kind, std::string name = {}, std::string text = {});
    ~XmlNode();
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    static XmlNodePtr NewElement(std::string name) {
        return std::make_unique<XmlNode>(XmlNodeKind::Element, std::move(name));
    }

    XmlNodeKind Kind() const { return kind_; }
    bool IsElement() const { return kind_ == XmlNodeKind::Element; }
    // The element's name or the processing instruction's target.
    const std::string& Name() const { return name_; }
    // The text of a text node, CDATA section, comment or processing instruction.
    const std::string& NodeText() const { return text_; }
    XmlNode* Parent() const { return parent_; }

    // Children, in document order. The vector is the node's own; use
    // ChildElements for a snapshot that later changes do not touch.
    const std::vector<XmlNodePtr>& Children() const { return children_; }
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

    const std::vector<XmlAttribute>& Attributes() const { return attributes_; }
    bool HasAttr(std::string_view name) const { return FindAttr(name) != nullptr; }
    // Fails with "Не задан атрибут "<name>"" when the attribute is missing.
    std::string Attr(std::string_view name) const;
    std::string Attr(std::string_view name, std::string_view fallback) const;
    std::int32_t IntAttr(std::string_view name, std::int32_t fallback) const;
    bool BoolAttr(std::string_view name, bool fallback) const;
    double NumAttr(std::string_view name, double fallback) const;
    double NumAttr(std::string_view name) const;  // fails when missing, as Attr
    // Adds the attribute at the end, or replaces the value in its place.
    void SetAttr(std::string_view name, XmlValue value);
    void SetAttr(std::string_view name, std::string_view text) { SetAttr(name, XmlValue(std::string(text))); }
    void SetAttr(std::string_view name, const char* text) { SetAttr(name, std::string_view(text)); }
    void SetAttr(std::string_view name, std::string text) { SetAttr(name, XmlValue(std::move(text))); }
    void SetAttr(std::string_view name, int value) { SetAttr(name, XmlValue(std::int64_t{value})); }
    void SetAttr(std::string_view name, std::int64_t value) { SetAttr(name, XmlValue(value)); }
    void SetAttr(std::string_view name, double value) { SetAttr(name, XmlValue(value)); }

    // A new last child element, also when one of that name exists.
    XmlNode& AppendElement(std::string name);
    // Removes all children; the element then holds the value.
    void SetValue(XmlValue value);
    void SetText(std::string_view text) { SetValue(XmlValue(std::string(text))); }
    const XmlValue& Value() const { return value_; }
    // Adds a node that has no parent as the last child. A non-empty value of
    // this element first becomes a text child in front of it.
    XmlNode& AppendNode(XmlNodePtr node);

    // A copy of the node and everything under it, without parent.
    XmlNodePtr DeepCopy() const;
    // The node written at level 0, without declaration.
    std::string Serialise() const;

private:
    friend class XmlParser;
    const XmlAttribute* FindAttr(std::string_view name) const;

    XmlNodeKind kind_;
    std::string name_;                      // element name, PI target
    std::string text_;                      // text, CDATA, comment or PI content
    XmlNode* parent_ = nullptr;             // not owning
    std::vector<XmlAttribute> attributes_;  // unique names, in order of first setting
    std::vector<XmlNodePtr> children_;
    XmlValue value_;  // an element's value; empty whenever children_ is not
};

// Bounds on what one parse may build; a text that passes one fails.
struct XmlLimits {
    std::size_t elements = static_cast<std::size_t>(-1);
    std::size_t attributes = static_cast<std::size_t>(-1);
};

class XmlDocument {
public:
    XmlDocument();
    // A document holding the declaration
    // <?xml version="<version>" encoding="windows-1251"?> and a root element.
    static XmlDocument New(std::string rootName, std::string version = "1.0");

    // Replaces the content by the parsed text. On failure (an Error with the
    // parser's message, line and position) the document is left empty.
    void Parse(std::string_view text, const XmlLimits& limits = {});
    // Parses a file; failures read "<reason> (файл: "<path>")".
    void LoadFile(const std::string& path);

    // The first top-level element, or none.
    XmlNode* DocumentElement() const;
    XmlNode& Top() const { return *top_; }
    std::string Serialise() const;

private:
    XmlNodePtr top_;  // kind Document; its children are the top-level nodes
};

// Writes one node at `level` (or a document's top-level nodes) to out.
void WriteXml(std::string& out, const XmlNode& node, int level = 0);

}  // namespace orvex
