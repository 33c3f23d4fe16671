// Where a document's nodes, attributes and texts live: blocks of ordinary
// heap memory, taken as the document grows and all freed with it.
//
// Nodes sit in chunks of kNodesPerChunk. A node is known by its number,
// chunk * kNodesPerChunk + slot, so that links between nodes take 32 bits;
// slot 0 of chunk 0 is never used, so that 0 means no node. Attributes sit
// in chunks of their own and link by address. Texts go into chunked byte
// arrays; a long text, and the copy of a parsed text, get arrays of their
// own. Nothing ever moves, so nodes, attributes and texts keep their
// addresses for the document's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "core/Xml.h"

namespace orvex {

class XmlArena {
public:
    static constexpr unsigned kChunkShift = 7;
    static constexpr XmlRef kNodesPerChunk = XmlRef{1} << kChunkShift;
    static constexpr std::size_t kAttributesPerChunk = 128;

    // An arena holding only the top node (kind Document).
    XmlArena();
    ~XmlArena();
    XmlArena(const XmlArena&) = delete;
    XmlArena& operator=(const XmlArena&) = delete;

    XmlNode& Top() { return *NodeAt(kTop); }

    // The node numbered `ref`, or none for 0.
    XmlNode* Node(XmlRef ref) const { return ref == 0 ? nullptr : NodeAt(ref); }
    // The node numbered `ref`, which is not 0.
    XmlNode* NodeAt(XmlRef ref) const { return nodeChunks_[ref >> kChunkShift] + (ref & (kNodesPerChunk - 1)); }

    XmlNode& NewNode(XmlNodeKind kind) {
        if ((nextNode_ & (kNodesPerChunk - 1)) == 0) [[unlikely]]
            AddNodeChunk();
        const XmlRef ref = nextNode_++;
        return *new (NodeAt(ref)) XmlNode(*this, ref, kind);
    }
    XmlAttribute& NewAttribute() {
        if (attributesLeft_ == 0) [[unlikely]]
            AddAttributeChunk();
        --attributesLeft_;
        return *new (nextAttribute_++) XmlAttribute();
    }

    // Room for a text of `size` bytes, which stays where it is.
    char* TextRoom(std::size_t size) {
        if (size > textLeft_) [[unlikely]]
            return TextRoomElsewhere(size);
        char* at = textAt_;
        textAt_ += size;
        textLeft_ -= size;
        return at;
    }
    // A copy of `text` in the arena; none for an empty text.
    const char* CopyText(std::string_view text) {
        if (text.empty()) return nullptr;
        char* at = TextRoom(text.size());
        std::memcpy(at, text.data(), text.size());
        return at;
    }
    // Keeps a byte array set as a value until the arena ends; its bytes.
    const char* KeepBytes(XmlBytes bytes);

    // Bytes of the blocks taken for nodes, attributes and texts.
    std::size_t BytesTaken() const { return bytesTaken_; }

private:
    static constexpr XmlRef kTop = 1;
    // A block of `size` bytes, freed with the arena.
    void* TakeBlock(std::size_t size);
    void AddNodeChunk();
    void AddAttributeChunk();
    char* TextRoomElsewhere(std::size_t size);

    std::vector<XmlNode*> nodeChunks_;  // by chunk number
    XmlRef nextNode_ = 0;               // the number of the next node made
    XmlAttribute* nextAttribute_ = nullptr;
    std::size_t attributesLeft_ = 0;  // free slots from nextAttribute_ on
    char* textAt_ = nullptr;          // free room of the present text chunk
    std::size_t textLeft_ = 0;
    std::size_t textChunkSize_;   // of the next text chunk
    std::vector<void*> blocks_;   // every block taken
    std::size_t bytesTaken_ = 0;  // their bytes
    std::vector<XmlBytes> kept_;  // byte arrays set as values; moving one keeps its bytes in place
};

}  // namespace orvex
