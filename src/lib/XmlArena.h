// Where a document's nodes, attributes and texts live: a span of address
// space of its own (kXmlRegionSize long and aligned to that), with the arena
// itself at its start. Pages are made usable as the document grows, and all
// is given back at once. The spans of a few ended documents are kept, with
// their first pages ready, for the next documents, so that a server parsing
// a request at a time asks the system for nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "Xml.h"

namespace orvex {

class XmlArena {
public:
    // A new empty arena in a span of its own; fails when no span can be had.
    static XmlArena* Make();
    // Ends the arena and everything in it.
    static void Release(XmlArena* arena) noexcept;
    // The arena that `inside`, an object of it, lives in.
    static XmlArena& Of(const void* inside) { return *reinterpret_cast<XmlArena*>(XmlRegionStart(inside)); }

    XmlArena(const XmlArena&) = delete;
    XmlArena& operator=(const XmlArena&) = delete;

    XmlNode& Top() { return top_; }

    // Room for `size` bytes at alignment `align` (a power of two).
    void* Allocate(std::size_t size, std::size_t align) {
        const std::uintptr_t at = (cursor_ + align - 1) & ~(std::uintptr_t{align} - 1);
        if (size > usable_ - at) [[unlikely]]
            MakeUsable(at, size);
        cursor_ = at + size;
        return reinterpret_cast<void*>(at);
    }
    char* CopyText(std::string_view text) {
        if (text.empty()) return nullptr;
        auto* at = static_cast<char*>(Allocate(text.size(), 1));
        std::memcpy(at, text.data(), text.size());
        return at;
    }
    XmlNode* NewNode(XmlNodeKind kind) { return new (Allocate(sizeof(XmlNode), alignof(XmlNode))) XmlNode(kind); }
    XmlAttribute* NewAttribute() { return new (Allocate(sizeof(XmlAttribute), alignof(XmlAttribute))) XmlAttribute(); }
    // Keeps a byte array set as a value until the arena ends.
    const XmlBytes* KeepBytes(XmlBytes bytes);

    // Bytes from the span's start to the end of what was allocated, in
    // whole pages.
    std::size_t BytesUsed() const;
    // Back to empty, keeping the span and its pages.
    void Clear() noexcept;

private:
    struct KeptBytes {
        XmlBytes bytes;
        KeptBytes* next;
    };
    XmlArena(std::uintptr_t usable) : usable_(usable) { Clear(); }
    ~XmlArena() { Clear(); }
    // Makes the pages up to at least `at + size` usable, or fails when the
    // span is too short.
    void MakeUsable(std::uintptr_t at, std::size_t size);

    std::uintptr_t cursor_ = 0;  // where the next allocation may start
    std::uintptr_t usable_;      // end of the pages that may be written
    KeptBytes* kept_ = nullptr;  // byte arrays, newest first
    XmlNode top_{XmlNodeKind::Document};
};

}  // namespace orvex
