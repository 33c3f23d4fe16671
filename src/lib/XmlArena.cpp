// The spans of address space that documents' arenas live in: reserved,
// made usable as an arena grows, and kept for later documents.
#include "XmlArena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "ExceptionUtils.h"
#include "StrUtils.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_LEAK_CHECKED 1
#endif
#ifdef ORVEX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace orvex {
namespace {

std::uintptr_t RoundToPage(std::uintptr_t at) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return (at + page - 1) & ~(page - 1);
}
// Pages are made usable this many at least at a time, and then as many as
// are usable already, so a large document makes them usable in few steps.
constexpr std::size_t kFirstUsable = std::size_t{64} << 10;
// Spans kept for later documents: at most this many. Each keeps this much
// of its memory; the system may take the rest back when it runs short, and
// until it does, a later large document finds its pages ready.
constexpr std::size_t kSpansKept = 4;
constexpr std::size_t kKeptInUse = std::size_t{16} << 20;

struct Span {
    std::uintptr_t start;
    std::uintptr_t usable;  // end of its writable pages
};

[[noreturn]] void FailSystem(const char* what) {
    throw Error(Format("%s. %s", what, std::string(std::strerror(errno))));
}

// A span of address space, aligned to its length, that nothing may touch
// yet: no memory is committed to it until pages are made usable.
Span ReserveSpan() {
    const std::size_t twice = 2 * kXmlRegionSize;
    void* got = mmap(nullptr, twice, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED) FailSystem("Cannot reserve address space for an XML document");
    const auto at = reinterpret_cast<std::uintptr_t>(got);
    const std::uintptr_t start = (at + kXmlRegionSize - 1) & ~(kXmlRegionSize - 1);
    if (start > at) munmap(got, start - at);
    const std::uintptr_t end = start + kXmlRegionSize;
    if (at + twice > end) munmap(reinterpret_cast<void*>(end), at + twice - end);
#ifdef ORVEX_LEAK_CHECKED
    // Byte arrays on the heap are reached only through the span.
    __lsan_register_root_region(reinterpret_cast<void*>(start), kXmlRegionSize);
#endif
    return {start, start};
}

void Unmap(const Span& span) noexcept {
#ifdef ORVEX_LEAK_CHECKED
    __lsan_unregister_root_region(reinterpret_cast<void*>(span.start), kXmlRegionSize);
#endif
    munmap(reinterpret_cast<void*>(span.start), kXmlRegionSize);
}

// Pages the system may take back; they read as zeros once it has.
void LetGo(std::uintptr_t from, std::uintptr_t to) noexcept {
    void* at = reinterpret_cast<void*>(from);
    if (madvise(at, to - from, MADV_FREE) != 0) madvise(at, to - from, MADV_DONTNEED);
}

class SpanPool {
public:
    Span Take() {
        {
            std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                const Span span = kept_.back();
                kept_.pop_back();
                return span;
            }
        }
        return ReserveSpan();
    }
    void Give(const Span& span, std::size_t inUse) noexcept {
        if (inUse > kKeptInUse) LetGo(span.start + kKeptInUse, span.start + inUse);
        {
            std::lock_guard lock(mutex_);
            if (kept_.size() < kSpansKept) {
                kept_.push_back(span);
                return;
            }
        }
        Unmap(span);
    }

private:
    std::mutex mutex_;
    std::vector<Span> kept_;
};

// Never destroyed, so that documents may end after the program's statics.
SpanPool& Pool() {
    static SpanPool* const pool = new SpanPool;
    return *pool;
}

}  // namespace

XmlArena* XmlArena::Make() {
    Span span = Pool().Take();
    if (span.usable - span.start < sizeof(XmlArena)) {
        const std::size_t size = RoundToPage(std::max(kFirstUsable, sizeof(XmlArena)));
        if (mprotect(reinterpret_cast<void*>(span.start), size, PROT_READ | PROT_WRITE) != 0) {
            const int error = errno;
            Unmap(span);
            errno = error;
            FailSystem("Cannot commit memory for an XML document");
        }
        span.usable = span.start + size;
    }
    return new (reinterpret_cast<void*>(span.start)) XmlArena(span.usable);
}

void XmlArena::Release(XmlArena* arena) noexcept {
    if (arena == nullptr) return;
    // Every page made usable may have been written, whatever the cursor says
    // now: a cleared arena's cursor is back at its start.
    const Span span{reinterpret_cast<std::uintptr_t>(arena), arena->usable_};
    const std::size_t inUse = span.usable - span.start;
    arena->~XmlArena();
    Pool().Give(span, inUse);
}

void XmlArena::Clear() noexcept {
    for (KeptBytes* kept = kept_; kept != nullptr;) {
        KeptBytes* next = kept->next;
        kept->~KeptBytes();
        kept = next;
    }
    kept_ = nullptr;
    top_.first_ = nullptr;
    top_.last_ = nullptr;
    cursor_ = reinterpret_cast<std::uintptr_t>(this) + sizeof(XmlArena);
}

std::size_t XmlArena::BytesUsed() const {
    return RoundToPage(cursor_) - reinterpret_cast<std::uintptr_t>(this);
}

const XmlBytes* XmlArena::KeepBytes(XmlBytes bytes) {
    auto* kept = new (Allocate(sizeof(KeptBytes), alignof(KeptBytes))) KeptBytes{std::move(bytes), kept_};
    kept_ = kept;
    return &kept->bytes;
}

void XmlArena::MakeUsable(std::uintptr_t at, std::size_t size) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(this);
    // One byte of the span stays unused, so that an offset to the end of
    // the last text still fits in 32 bits.
    const std::uintptr_t last = start + kXmlRegionSize - 1;
    if (at > last || size > last - at) throw Error("An XML document is larger than 4 GiB");
    const std::uintptr_t needed = RoundToPage(at + size);
    const std::uintptr_t grown = std::max(needed, usable_ + std::max(kFirstUsable, usable_ - start));
    const std::uintptr_t end = std::min(grown, start + kXmlRegionSize);
    if (mprotect(reinterpret_cast<void*>(usable_), end - usable_, PROT_READ | PROT_WRITE) != 0)
        FailSystem("Cannot commit memory for an XML document");
    usable_ = end;
}

}  // namespace orvex
