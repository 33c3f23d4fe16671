// A growable array of trivially copyable values in one block. Small arrays
// live on the heap; large ones in a memory mapping of their own, which grows
// by remapping its pages rather than copying them, so loading millions of
// values touches each page once.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace orvex {

template <class T>
class TPodArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    TPodArray() = default;
    TPodArray(const TPodArray&) = delete;
    TPodArray& operator=(const TPodArray&) = delete;
    TPodArray(TPodArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          largePages_(other.largePages_) {}
    TPodArray& operator=(TPodArray&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(largePages_, other.largePages_);
        return *this;
    }
    ~TPodArray() { Release(); }
    // Mappings made from now on ask for pages of 2 MiB where the system
    // gives them on request (only advice: without it, small pages serve).
    // An array of millions then takes hundreds of page faults instead of tens
    // of thousands; but on some machines reading large pages at random is
    // slower, so this is for arrays built in bulk and read little afterwards.
    void PreferLargePages() { largePages_ = true; }
    // `size` zero elements, from memory that comes zeroed (not written first).
    static TPodArray Zeroed(std::size_t size) {
        TPodArray array;
        if (size == 0) return array;
        if (size > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
        const std::size_t bytes = Bytes(size);
        void* block = bytes < kMappedFrom
                          ? std::calloc(size, sizeof(T))
                          : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == nullptr || block == MAP_FAILED) throw std::bad_alloc();
        array.data_ = static_cast<T*>(block);
        array.size_ = array.capacity_ = size;
        return array;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    void push_back(const T& value) {
        MakeRoom(1);
        data_[size_++] = value;
    }
    // `values` must not lie in the array.
    void Append(const T* values, std::size_t count) {
        if (count == 0) return;
        MakeRoom(count);
        std::memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
    }
    // Room for `count` more elements, grown geometrically, so that a run of
    // additions reallocates a logarithmic number of times.
    void MakeRoom(std::size_t count) {
        if (capacity_ - size_ < count) Reallocate(std::max({size_ + count, capacity_ * 2, std::size_t{16}}));
    }
    // New elements are value-initialised.
    void resize(std::size_t size) {
        if (size > size_) MakeRoom(size - size_);
        if (size > size_) std::memset(static_cast<void*>(data_ + size_), 0, (size - size_) * sizeof(T));
        size_ = size;
    }
    void clear() { size_ = 0; }
    void shrink_to_fit() {
        if (size_ < capacity_) Reallocate(size_);
    }

private:
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;  // bytes
    static constexpr std::size_t kPage = 4096;

    void LargePages(void* block, std::size_t bytes) const {
#ifdef MADV_HUGEPAGE
        if (largePages_) madvise(block, bytes, MADV_HUGEPAGE);
#endif
    }
    bool Mapped() const {
        return capacity_ * sizeof(T) >= kMappedFrom;
    }
    void Release() {
        if (data_ == nullptr) return;
        if (Mapped())
            munmap(data_, Bytes(capacity_));
        else
            std::free(data_);
    }
    // The bytes of a block of `capacity` elements: whole pages when mapped.
    static std::size_t Bytes(std::size_t capacity) {
        const std::size_t bytes = capacity * sizeof(T);
        return bytes >= kMappedFrom ? (bytes + kPage - 1) / kPage * kPage : bytes;
    }
    void Reallocate(std::size_t capacity) {
        if (capacity > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
        if (capacity == 0) {
            Release();
            data_ = nullptr;
            capacity_ = 0;
            return;
        }
        const std::size_t bytes = Bytes(capacity);
        void* block = nullptr;
        if (bytes < kMappedFrom) {
            if (Mapped()) {
                block = std::malloc(bytes);
                if (block == nullptr) throw std::bad_alloc();
                std::memcpy(block, data_, std::min(size_, capacity) * sizeof(T));
                munmap(data_, Bytes(capacity_));
            } else {
                block = std::realloc(data_, bytes);
                if (block == nullptr) throw std::bad_alloc();
            }
        } else if (Mapped()) {
            block = mremap(data_, Bytes(capacity_), bytes, MREMAP_MAYMOVE);
            if (block == MAP_FAILED) throw std::bad_alloc();
            LargePages(block, bytes);
        } else {
            block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) throw std::bad_alloc();
            LargePages(block, bytes);
            if (size_ != 0) std::memcpy(block, data_, size_ * sizeof(T));
            std::free(data_);
        }
        data_ = static_cast<T*>(block);
        capacity_ = capacity;
        size_ = std::min(size_, capacity);
    }

    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
    bool largePages_ = false;
};

}  // namespace orvex
