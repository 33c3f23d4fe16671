// Where a document's nodes, attributes and texts live: blocks taken from the
// heap as the document grows and given back all at once.
#pragma once

#include <cstddef>
#include <cstring>
#include <forward_list>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "Xml.h"

namespace orvex {

class XmlArena;

// The node whose children are a document's top-level nodes; it knows the
// arena, so any node of the document finds it through its ancestors.
class XmlTopNode : public XmlNode {
public:
    explicit XmlTopNode(XmlArena& arena) : XmlNode(XmlNodeKind::Document), arena_(arena) {}
    XmlArena& Arena() const { return arena_; }

private:
    XmlArena& arena_;
};

class XmlArena {
public:
    XmlArena() : top_(*this) {}
    XmlArena(const XmlArena&) = delete;
    XmlArena& operator=(const XmlArena&) = delete;

    XmlTopNode& Top() { return top_; }

    // Room for `size` bytes at the alignment of a pointer; the next block is
    // at least `size` bytes.
    void* Allocate(std::size_t size) {
        size = (size + kAlign - 1) & ~(kAlign - 1);
        if (static_cast<std::size_t>(end_ - cursor_) < size) Grow(size);
        void* at = cursor_;
        cursor_ += size;
        return at;
    }
    // Makes sure the next `size` bytes come from one block.
    void Reserve(std::size_t size) {
        if (static_cast<std::size_t>(end_ - cursor_) < size) Grow(size);
    }
    char* CopyText(std::string_view text) {
        if (text.empty()) return nullptr;
        auto* at = static_cast<char*>(Allocate(text.size()));
        std::memcpy(at, text.data(), text.size());
        return at;
    }
    XmlNode* NewNode(XmlNodeKind kind) { return new (Allocate(sizeof(XmlNode))) XmlNode(kind); }
    XmlAttribute* NewAttribute() { return new (Allocate(sizeof(XmlAttribute))) XmlAttribute(); }
    const XmlBytes* KeepBytes(XmlBytes bytes) {
        bytes_.push_front(std::move(bytes));
        return &bytes_.front();
    }

private:
    static constexpr std::size_t kAlign = alignof(void*);
    void Grow(std::size_t atLeast);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t nextBlock_ = 1024;  // size of the next block, doubling up to a limit
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    std::forward_list<XmlBytes> bytes_;  // byte arrays set as values
    XmlTopNode top_;
};

}  // namespace orvex
