/*
 * Queries, changes, copies and destroys the nodes of an XML tree, and loads documents from files.
 * A node owns its children through owning pointers, while a child points back to its parent
 * without owning it. Appending turns an element's value into a leading text child, and setting a
 * value drops the children. Walks over a whole subtree keep their own list of pending nodes, so
 * deep nesting uses heap and not call stack. Loading reads the whole file before parsing it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Cp1251.h"
#include "ExceptionUtils.h"
#include "StrUtils.h"
#include "Xml.h"

namespace orvex {

XmlNode::XmlNode(XmlNodeKind kind, std::string name, std::string text)
    : kind_(kind), name_(std::move(name)), text_(std::move(text)) {}

XmlNode::~XmlNode() {
    // Children that have children of their own go to a work list, where they
    // are emptied before they die; so no destructor ever recurses.
    std::vector<XmlNodePtr> pending;
    // Children moved to pending leave null pointers behind, so clear() destroys only those without
    // children of their own.
    auto release = [&pending](std::vector<XmlNodePtr>& children) {
        for (auto& child : children)
            if (!child->children_.empty()) pending.push_back(std::move(child));
        children.clear();
    };
    release(children_);
    while (!pending.empty()) {
        // Taken off the list first, because release pushes to the same list and may reallocate it.
        XmlNodePtr node = std::move(pending.back());
        pending.pop_back();
        release(node->children_);
    }
}

// Looks at direct children only. The vector is the caller's, but the nodes stay owned by this
// element and end with it.
std::vector<XmlNode*> XmlNode::ChildElements(std::string_view name) const {
    std::vector<XmlNode*> out;
    for (const auto& child : children_)
        if (child->IsElement() && child->name_ == name) out.push_back(child.get());
    return out;
}

XmlNode* XmlNode::FirstChild(std::string_view name) const {
    for (const auto& child : children_)
        if (child->IsElement() && child->name_ == name) return child.get();
    return nullptr;
}

XmlNode* XmlNode::ChildByAttr(std::string_view childName, std::string_view attrName, std::string_view value) const {
    for (const auto& child : children_) {
        if (!child->IsElement() || child->name_ != childName) continue;
        const XmlAttribute* attr = child->FindAttr(attrName);
        // A child without the attribute is passed over even when the wanted value is empty.
        if (attr != nullptr && ValueText(attr->value) == value) return child.get();
    }
    return nullptr;
}

std::string XmlNode::ChildText(std::string_view name, std::string_view fallback) const {
    const XmlNode* child = FirstChild(name);
    // A child that exists but is empty gives an empty string, not the fallback.
    return child ? child->Text() : std::string(fallback);
}

// Pieces come in document order: an element holding the text x, a child element with value y and a
// comment gives "x y".
std::string XmlNode::Text() const {
    std::string out;
    auto add = [&out](std::string_view piece) {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
    };
    // Depth-first over the leaves, with an explicit stack of (node, next child).
    std::vector<std::pair<const XmlNode*, std::size_t>> stack{{this, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next == 0 && node->children_.empty()) {
            // Reached for an element without children, the starting node included. Called on a
            // text node itself, the walk ends here and gives an empty string.
            if (node->IsElement()) add(ValueText(node->value_));
            stack.pop_back();
            continue;
        }
        if (next == node->children_.size()) {
            stack.pop_back();
            continue;
        }
        // next is a reference into the stack, so it is advanced before emplace_back below, which
        // may move the entries and leave both references dangling.
        const XmlNode* child = node->children_[next++].get();
        switch (child->kind_) {
            case XmlNodeKind::Element:
                stack.emplace_back(child, 0);
                break;
            case XmlNodeKind::Text:
                add(child->text_);
                break;
            case XmlNodeKind::CData: {
                std::string_view s = child->text_;
                while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
                while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
                // A section of nothing but blanks is empty by now and adds no separator either.
                add(s);
                break;
            }
            default:
                break;
        }
    }
    return out;
}

const XmlAttribute* XmlNode::FindAttr(std::string_view name) const {
    for (const auto& attr : attributes_)
        if (attr.name == name) return &attr;
    return nullptr;
}

std::string XmlNode::Attr(std::string_view name) const {
    const XmlAttribute* attr = FindAttr(name);
    if (attr == nullptr) throw Error(Format(Ru<"Не задан атрибут \"%s\"">(), name));
    return ValueText(attr->value);
}

std::string XmlNode::Attr(std::string_view name, std::string_view fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? ValueText(attr->value) : std::string(fallback);
}

std::int32_t XmlNode::IntAttr(std::string_view name, std::int32_t fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    // The fallback serves a missing attribute only. One that is present, even with empty text,
    // goes through the parser; BoolAttr and NumAttr work the same way.
    return attr ? ParseInteger(ValueText(attr->value)) : fallback;
}

bool XmlNode::BoolAttr(std::string_view name, bool fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? ParseBoolean(ValueText(attr->value)) : fallback;
}

double XmlNode::NumAttr(std::string_view name, double fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? ParseNumber(ValueText(attr->value)) : fallback;
}

double XmlNode::NumAttr(std::string_view name) const {
    return ParseNumber(Attr(name));
}

void XmlNode::SetAttr(std::string_view name, XmlValue value) {
    for (auto& attr : attributes_) {
        if (attr.name == name) {
            attr.value = std::move(value);
            return;
        }
    }
    attributes_.push_back({std::string(name), std::move(value)});
}

XmlNode& XmlNode::AppendElement(std::string name) {
    return AppendNode(NewElement(std::move(name)));
}

// Destroys the whole subtree below this node, so pointers to former children must not be used
// afterwards.
void XmlNode::SetValue(XmlValue value) {
    children_.clear();
    value_ = std::move(value);
}

// Takes over the node, which must not be null. With the value 5, appending an element b leaves two
// children, the text 5 and then b; a value whose text is empty just disappears. The returned
// reference outlasts later appends, since the vector moves pointers and not nodes.
XmlNode& XmlNode::AppendNode(XmlNodePtr node) {
    if (!std::holds_alternative<std::monostate>(value_)) {
        std::string text = ValueText(value_);
        value_ = std::monostate{};
        if (!text.empty()) {
            auto textNode = std::make_unique<XmlNode>(XmlNodeKind::Text, std::string(), std::move(text));
            textNode->parent_ = this;
            children_.push_back(std::move(textNode));
        }
    }
    node->parent_ = this;
    children_.push_back(std::move(node));
    return *children_.back();
}

// The copy's root is not attached to the source's parent; the caller owns it until it is appended
// somewhere.
XmlNodePtr XmlNode::DeepCopy() const {
    auto copyShallow = [](const XmlNode& src) {
        auto dst = std::make_unique<XmlNode>(src.kind_, src.name_, src.text_);
        dst->attributes_ = src.attributes_;
        dst->value_ = src.value_;
        return dst;
    };
    XmlNodePtr root = copyShallow(*this);
    std::vector<std::pair<const XmlNode*, XmlNode*>> work{{this, root.get()}};
    while (!work.empty()) {
        // Copied out of the entry, not referenced, because the entry is popped at once and the
        // list grows below.
        auto [src, dst] = work.back();
        work.pop_back();
        dst->children_.reserve(src->children_.size());
        for (const auto& child : src->children_) {
            XmlNodePtr copy = copyShallow(*child);
            copy->parent_ = dst;
            // The raw pointer to the copy stays good after the move below, as only ownership
            // passes on. A child without children is already complete and needs no entry.
            if (!child->children_.empty()) work.emplace_back(child.get(), copy.get());
            dst->children_.push_back(std::move(copy));
        }
    }
    return root;
}

std::string XmlNode::Serialise() const {
    std::string out;
    WriteXml(out, *this, 0);
    return out;
}

XmlDocument::XmlDocument() : top_(std::make_unique<XmlNode>(XmlNodeKind::Document)) {}

XmlDocument XmlDocument::New(std::string rootName, std::string version) {
    XmlDocument doc;
    auto decl = std::make_unique<XmlNode>(XmlNodeKind::ProcessingInstruction, "xml");
    decl->SetAttr("version", std::string_view(version));
    decl->SetAttr("encoding", "windows-1251");
    // Goes in before the root, since children are kept in the order they are appended.
    doc.top_->AppendNode(std::move(decl));
    doc.top_->AppendElement(std::move(rootName));
    return doc;
}

XmlNode* XmlDocument::DocumentElement() const {
    for (const auto& node : top_->Children())
        if (node->IsElement()) return node.get();
    return nullptr;
}

std::string XmlDocument::Serialise() const {
    std::string out;
    WriteXml(out, *top_, 0);
    return out;
}

// An Error from opening, reading or parsing is caught at the end and thrown again with the path
// added.
void XmlDocument::LoadFile(const std::string& path) {
    try {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Error(Format("Cannot open file \"%s\". %s", path, std::string(std::strerror(errno))));
        std::string content;
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            // A folder opens here, but is no file to read: as where opening it fails.
            close(fd);
            throw Error(Format("Cannot open file \"%s\". %s", path, std::string(std::strerror(EISDIR))));
        }
        // The size is only a hint for the reservation. The loop reads until read gives 0, so a
        // file that reports size 0 or grows meanwhile is still taken in up to its end.
        if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        while (true) {
            const ssize_t n = read(fd, buf, sizeof buf);
            // A signal interrupted the call before it read anything, so it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because close may overwrite errno and the message would then give
                // the wrong reason.
                const int error = errno;
                close(fd);
                throw Error(Format("Cannot open file \"%s\". %s", path, std::string(std::strerror(error))));
            }
            if (n == 0) break;
            content.append(buf, static_cast<std::size_t>(n));
        }
        // Closed before parsing, so a parse failure leaves no descriptor open.
        close(fd);
        Parse(content);
    } catch (const Error& e) {
        throw Error(Format(Ru<"%s (файл: \"%s\")">(), std::string_view(e.what()), path));
    }
}

}  // namespace orvex
