/*
 * Navigates, reads, changes and copies the node tree, and creates, moves and loads the documents
 * that own it. Nodes hold 32-bit numbers that the arena turns into pointers, with 0 as null, while
 * names, texts and attributes are plain pointers into arena memory. An element holds either a
 * value or children: Append turns a value into a leading text child, and SetText and SetValue drop
 * the children. Changes only add to the arena, so replaced texts and unlinked nodes keep their
 * memory until the document goes. LoadFile reads the whole file before it calls Parse.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "core/Xml.h"
#include "core/XmlArena.h"

namespace orvex {
namespace {

// Sizes are stored in 32 bits, so 4294967295 bytes is the most that passes. Without the check a
// text of 4294967297 bytes would be recorded as 1 byte long.
std::uint32_t Size32(std::string_view text) {
    if (text.size() > UINT32_MAX) throw Error("An XML text is longer than 4 GiB");
    return static_cast<std::uint32_t>(text.size());
}
std::uint32_t Size32Bytes(const XmlBytes& bytes) {
    if (bytes.size() > UINT32_MAX) throw Error("An XML byte array is longer than 4 GiB");
    return static_cast<std::uint32_t>(bytes.size());
}

// A byte array kept as a value, from its bytes.
XmlBytes Bytes(const char* data, std::uint32_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return XmlBytes(bytes, bytes + size);
}
// The text form of a stored byte array, built anew on each call.
std::string Base64Text(const char* data, std::uint32_t size) {
    std::string out;
    AppendBase64(out, reinterpret_cast<const std::uint8_t*>(data), size);
    return out;
}

}  // namespace

std::string XmlAttribute::Text() const {
    return bytes_ ? Base64Text(text_, textSize_) : std::string(TextView());
}

// For an element text_ is its value, which Text() gives, so it is not shown here.
std::string_view XmlNode::NodeText() const {
    if (kind_ == XmlNodeKind::kElement || kind_ == XmlNodeKind::kDocument) return {};
    return {text_, textSize_};
}

// The top node and a node not yet attached have parent_ 0, which gives null. A top-level element's
// parent is the document node.
XmlNode* XmlNode::Parent() const {
    return arena_->Node(parent_);
}

XmlNode* XmlNode::Next() const {
    return arena_->Node(next_);
}

XmlNode* XmlNode::FirstNode() const {
    return arena_->Node(first_);
}

XmlNode::ChildList XmlNode::Children() const {
    return ChildList(FirstNode());
}

std::vector<XmlNode*> XmlNode::ChildElements(std::string_view name) const {
    std::vector<XmlNode*> out;
    for (XmlNode* child = FirstNode(); child != nullptr; child = child->Next())
        if (child->IsElement() && child->Name() == name) out.push_back(child);
    return out;
}

XmlNode* XmlNode::FirstChild(std::string_view name) const {
    for (XmlNode* child = FirstNode(); child != nullptr; child = child->Next())
        if (child->IsElement() && child->Name() == name) return child;
    return nullptr;
}

XmlNode* XmlNode::ChildByAttr(std::string_view childName, std::string_view attrName, std::string_view value) const {
    for (XmlNode* child = FirstNode(); child != nullptr; child = child->Next()) {
        if (!child->IsElement() || child->Name() != childName) continue;
        const XmlAttribute* attr = child->FindAttr(attrName);
        // Stored text is compared in place; a byte array has to be turned into base64 first,
        // because callers pass the text form.
        if (attr != nullptr && (attr->bytes_ ? attr->Text() == value : attr->TextView() == value)) return child;
    }
    return nullptr;
}

std::string XmlNode::ChildText(std::string_view name, std::string_view fallback) const {
    const XmlNode* child = FirstChild(name);
    return child ? child->Text() : std::string(fallback);
}

std::string XmlNode::ValueText() const {
    // Once there are children, they are the content and text_ no longer counts as a value.
    if (first_ != 0) return {};
    return bytes_ ? Base64Text(text_, textSize_) : std::string(ValueView());
}

std::string XmlNode::Text() const {
    std::string out;
    // Empty pieces are dropped before the blank is added, so an empty child never leaves two
    // blanks in a row.
    auto add = [&out](std::string_view piece) {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
    };
    // A childless node that is not an element gives an empty text here; its own text is read with
    // NodeText().
    if (first_ == 0) {
        if (IsElement()) add(ValueText());
        return out;
    }
    // Depth-first over the leaves; the way back up goes through the parents.
    const XmlNode* node = FirstNode();
    // An element with children is entered and adds nothing itself. For <a>x<b>y</b><c/>z</a> the
    // pieces are x, y, an empty one and z, giving "x y z".
    while (node != nullptr) {
        switch (node->kind_) {
            case XmlNodeKind::kElement:
                if (node->first_ != 0) {
                    node = node->FirstNode();
                    continue;
                }
                add(node->ValueText());
                break;
            case XmlNodeKind::kText:
                add(node->NodeText());
                break;
            case XmlNodeKind::kCData: {
                std::string_view s = node->NodeText();
                while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
                while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
                add(s);
                break;
            }
            // Comments and processing instructions add nothing to the text.
            default:
                break;
        }
        while (node != this && node->next_ == 0) node = node->Parent();
        // The climb stops at the first node with a next sibling or at this node. This node's own
        // siblings are outside the text, so reaching it ends the walk.
        node = node == this ? nullptr : node->Next();
    }
    return out;
}

const XmlAttribute* XmlNode::FindAttr(std::string_view name) const {
    for (const XmlAttribute* attr = attributes_; attr != nullptr; attr = attr->next_)
        if (attr->Name() == name) return attr;
    return nullptr;
}

std::string XmlNode::Attr(std::string_view name) const {
    const XmlAttribute* attr = FindAttr(name);
    if (attr == nullptr) throw Error(Format(Ru<"Не задан атрибут \"%s\"">(), name));
    return attr->Text();
}

std::string XmlNode::Attr(std::string_view name, std::string_view fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? attr->Text() : std::string(fallback);
}

// The fallback stands in for a missing attribute only; one that is present, even with an empty
// text, goes to ParseInteger. BoolAttr and NumAttr with a fallback work the same way.
std::int32_t XmlNode::IntAttr(std::string_view name, std::int32_t fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? ParseInteger(attr->Text()) : fallback;
}

bool XmlNode::BoolAttr(std::string_view name, bool fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? ParseBoolean(attr->Text()) : fallback;
}

double XmlNode::NumAttr(std::string_view name, double fallback) const {
    const XmlAttribute* attr = FindAttr(name);
    return attr ? ParseNumber(attr->Text()) : fallback;
}

double XmlNode::NumAttr(std::string_view name) const {
    return ParseNumber(Attr(name));
}

// Finds the attribute or adds one at the end. link is the address of the pointer to be set, either
// attributes_ or the last next_, so an empty list needs no case of its own.
XmlAttribute& XmlNode::AttrSlot(std::string_view name) {
    XmlAttribute** link = &attributes_;
    for (; *link != nullptr; link = &(*link)->next_)
        if ((*link)->Name() == name) return **link;
    // The new attribute is linked only after its name is stored, so an error in between leaves the
    // list as it was.
    XmlAttribute& attr = arena_->NewAttribute();
    attr.nameSize_ = Size32(name);
    attr.name_ = arena_->CopyText(name);
    *link = &attr;
    return attr;
}

void XmlNode::SetAttr(std::string_view name, std::string_view text) {
    XmlAttribute& attr = AttrSlot(name);
    attr.textSize_ = Size32(text);
    // The text is copied even when it replaces an older one, whose bytes stay in the arena. It may
    // therefore be a view of this document's own text.
    attr.text_ = arena_->CopyText(text);
    attr.bytes_ = false;
}

void XmlNode::SetAttr(std::string_view name, XmlValue value) {
    if (auto* bytes = std::get_if<XmlBytes>(&value)) {
        XmlAttribute& attr = AttrSlot(name);
        attr.textSize_ = Size32Bytes(*bytes);
        // The array is moved into the arena, not copied, and stays as raw bytes; base64 is made
        // when the text is asked for.
        attr.text_ = arena_->KeepBytes(std::move(*bytes));
        attr.bytes_ = true;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        SetAttr(name, std::string_view(*text));
    } else {
        // The namespace must be named, because the member ValueText() hides the free function
        // inside this class.
        SetAttr(name, std::string_view(orvex::ValueText(value)));
    }
}

// Links a node in as the last child. The node must be new, from this same arena and without
// siblings: its number means nothing in another arena, and its next_ is not reset here.
XmlNode& XmlNode::Append(XmlNode& node) {
    if (HasValue()) {
        // The value goes first, as a text node.
        XmlNode& text = arena_->NewNode(XmlNodeKind::kText);
        if (bytes_) {
            // A text node's content is read as plain text, so the bytes are turned into base64
            // now.
            const std::string base64 = Base64Text(text_, textSize_);
            text.textSize_ = Size32(base64);
            text.text_ = arena_->CopyText(base64);
        } else {
            // The text already lies in this arena and never moves, so the child takes over the
            // pointer without a copy.
            text.text_ = text_;
            text.textSize_ = textSize_;
        }
        // The value is now in the child; clearing it here keeps it from being held twice.
        text_ = nullptr;
        textSize_ = 0;
        bytes_ = false;
        text.parent_ = self_;
        first_ = last_ = text.self_;
    }
    node.parent_ = self_;
    if (first_ == 0)
        first_ = node.self_;
    else
        arena_->NodeAt(last_)->next_ = node.self_;
    last_ = node.self_;
    return node;
}

XmlNode& XmlNode::AppendElement(std::string_view name) {
    XmlNode& node = arena_->NewNode(XmlNodeKind::kElement);
    node.nameSize_ = Size32(name);
    node.name_ = arena_->CopyText(name);
    return Append(node);
}

void XmlNode::SetText(std::string_view text) {
    // Unlinks all children in one step. They keep their own links and memory, so pointers to them
    // stay valid, and text may even be a view of a removed child's text.
    first_ = last_ = 0;
    bytes_ = false;
    textSize_ = Size32(text);
    text_ = arena_->CopyText(text);
}

void XmlNode::SetValue(XmlValue value) {
    if (auto* bytes = std::get_if<XmlBytes>(&value)) {
        first_ = last_ = 0;
        textSize_ = Size32Bytes(*bytes);
        text_ = arena_->KeepBytes(std::move(*bytes));
        bytes_ = true;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        SetText(*text);
    } else {
        SetText(orvex::ValueText(value));
    }
}

XmlNode& XmlNode::AppendCopy(const XmlNode& source) {
    XmlArena& arena = *arena_;
    auto copyShallow = [&arena](const XmlNode& src) -> XmlNode& {
        XmlNode& dst = arena.NewNode(src.kind_);
        dst.nameSize_ = src.nameSize_;
        // The source may belong to another document with a shorter life, so names and texts are
        // copied, never shared by pointer.
        dst.name_ = arena.CopyText(src.Name());
        // Copies are hung on the tail directly, which keeps the order and avoids a search by name
        // for each attribute.
        XmlAttribute** link = &dst.attributes_;
        for (const XmlAttribute* a = src.attributes_; a != nullptr; a = a->next_) {
            XmlAttribute& copy = arena.NewAttribute();
            copy.nameSize_ = a->nameSize_;
            copy.name_ = arena.CopyText(a->Name());
            copy.textSize_ = a->textSize_;
            copy.bytes_ = a->bytes_;
            copy.text_ = a->bytes_ ? arena.KeepBytes(Bytes(a->text_, a->textSize_)) : arena.CopyText(a->TextView());
            *link = &copy;
            link = &copy.next_;
        }
        // Only a childless node has a value to take. Copied for a node with children, the text
        // would become an extra text child at the first Append.
        if (src.first_ == 0) {
            dst.textSize_ = src.textSize_;
            dst.bytes_ = src.bytes_;
            dst.text_ = src.bytes_ ? arena.KeepBytes(Bytes(src.text_, src.textSize_))
                                   : arena.CopyText({src.text_, src.textSize_});
        }
        return dst;
    };
    // The copy is built apart and attached last, so that copying a node into
    // itself or into one of its descendants never walks into the copy.
    XmlNode& root = copyShallow(source);
    // Depth-first through the source, the copy growing alongside.
    const XmlNode* src = source.FirstNode();
    XmlNode* parent = &root;
    while (src != nullptr) {
        // parent is the copy of src's parent throughout the walk.
        XmlNode& copy = parent->Append(copyShallow(*src));
        if (src->first_ != 0) {
            src = src->FirstNode();
            parent = &copy;
            continue;
        }
        // Both sides climb together. For a source holding b(c) and d, after c the walk goes up to
        // b while parent goes from b's copy to the root copy, where d is added next. Back at
        // source itself, parent becomes null, as the root copy is still unattached, and the loop
        // ends without using it.
        while (src != &source && src->next_ == 0) {
            src = src->Parent();
            parent = parent->Parent();
        }
        src = src == &source ? nullptr : src->Next();
    }
    return Append(root);
}

std::string XmlNode::Serialise() const {
    std::string out;
    WriteXml(out, *this, 0);
    return out;
}

// Defined where XmlArena is complete. The public header only declares that class, and deleting
// through an incomplete type would not reliably run its destructor.
void XmlDocument::ArenaDelete::operator()(XmlArena* arena) const noexcept {
    delete arena;
}

// top_ is read from arena_, so arena_ must stay declared first. The arena is on the heap, so
// moving a document leaves its nodes and their arena pointers valid.
XmlDocument::XmlDocument() : arena_(new XmlArena), top_(&arena_->Top()) {}
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&& other) noexcept
    : arena_(std::move(other.arena_)), top_(std::exchange(other.top_, nullptr)) {}
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
    arena_ = std::move(other.arena_);
    // The source is left without arena and top node. ArenaBytes then gives 0, but DocumentElement
    // and Serialise need a document that has a top node.
    top_ = std::exchange(other.top_, nullptr);
    return *this;
}

XmlDocument XmlDocument::New(std::string_view rootName, std::string_view version) {
    XmlDocument doc;
    XmlArena& arena = *doc.arena_;
    XmlNode& decl = arena.NewNode(XmlNodeKind::kProcessingInstruction);
    decl.name_ = arena.CopyText("xml");
    decl.nameSize_ = 3;
    // Appended before the root element, so that the declaration is written first.
    doc.top_->Append(decl);
    decl.SetAttr("version", version);
    decl.SetAttr("encoding", "windows-1251");
    doc.top_->AppendElement(rootName);
    return doc;
}

std::size_t XmlDocument::ArenaBytes() const {
    return arena_ ? arena_->BytesTaken() : 0;
}

XmlNode* XmlDocument::DocumentElement() const {
    // Skips the declaration, comments and other top-level nodes that are not elements.
    for (XmlNode* node : top_->Children())
        if (node->IsElement()) return node;
    return nullptr;
}

std::string XmlDocument::Serialise() const {
    std::string out;
    WriteXml(out, *top_, 0);
    return out;
}

// An Error from opening, reading or parsing is caught below and thrown again with the path added.
// If opening or reading fails, Parse has not run and the present content stays.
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
        // The size is just a hint for reserving memory; the loop reads until read gives 0, so a
        // file that reports size 0 or grows meanwhile is still read to its end.
        if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        while (true) {
            const ssize_t n = read(fd, buf, sizeof buf);
            // A signal interrupted the read before any data came; it is simply tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because close may change errno.
                const int error = errno;
                close(fd);
                throw Error(Format("Cannot open file \"%s\". %s", path, std::string(std::strerror(error))));
            }
            if (n == 0) break;
            content.append(buf, static_cast<std::size_t>(n));
        }
        // Closed before parsing, so a parse error cannot leave the descriptor open.
        close(fd);
        Parse(content);
    } catch (const Error& e) {
        throw Error(Format(Ru<"%s (файл: \"%s\")">(), std::string_view(e.what()), path));
    }
}

}  // namespace orvex
