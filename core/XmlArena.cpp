#include "core/XmlArena.h"

#include <algorithm>

#include "core/ExceptionUtils.h"

namespace orvex {
namespace {

// Text chunks start small, for the many small documents, and grow with the
// document up to this size; a text of half a chunk or more gets an array of
// its own, so that at most half a chunk is ever left unused.
constexpr std::size_t kFirstTextChunk = 1024;
constexpr std::size_t kLargestTextChunk = std::size_t{64} << 10;

}  // namespace

static_assert(sizeof(XmlNode) <= 64, "a node takes at most one cache line");

XmlArena::XmlArena() : textChunkSize_(kFirstTextChunk) {
    AddNodeChunk();
    nextNode_ = kTop;  // slot 0 is no node
    NewNode(XmlNodeKind::kDocument);
}

XmlArena::~XmlArena() {
    // Nodes and attributes own nothing: their blocks are freed as they are.
    for (void* block : blocks_) ::operator delete(block);
}

void* XmlArena::TakeBlock(std::size_t size) {
    blocks_.reserve(blocks_.size() + 1);  // so that the block is never lost
    void* block = ::operator new(size);
    blocks_.push_back(block);
    bytesTaken_ += size;
    return block;
}

void XmlArena::AddNodeChunk() {
    if (nodeChunks_.size() == (std::size_t{1} << (32 - kChunkShift)))
        throw Error("An XML document has more than 4294967295 nodes");
    nodeChunks_.reserve(nodeChunks_.size() + 1);
    nodeChunks_.push_back(static_cast<XmlNode*>(TakeBlock(kNodesPerChunk * sizeof(XmlNode))));
}

void XmlArena::AddAttributeChunk() {
    nextAttribute_ = static_cast<XmlAttribute*>(TakeBlock(kAttributesPerChunk * sizeof(XmlAttribute)));
    attributesLeft_ = kAttributesPerChunk;
}

char* XmlArena::TextRoomElsewhere(std::size_t size) {
    if (size >= textChunkSize_ / 2) return static_cast<char*>(TakeBlock(size));
    char* chunk = static_cast<char*>(TakeBlock(textChunkSize_));
    textAt_ = chunk + size;
    textLeft_ = textChunkSize_ - size;
    textChunkSize_ = std::min(2 * textChunkSize_, kLargestTextChunk);
    return chunk;
}

const char* XmlArena::KeepBytes(XmlBytes bytes) {
    kept_.push_back(std::move(bytes));
    return reinterpret_cast<const char*>(kept_.back().data());
}

}  // namespace orvex
