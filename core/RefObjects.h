// Reference-counted objects, the functions that take and drop counted
// references, and an owning smart pointer over them. Objects here are used
// from one thread at a time; the count itself is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

class TRefObject {
public:
    TRefObject() = default;
    TRefObject(const TRefObject&) = delete;
    TRefObject& operator=(const TRefObject&) = delete;
    virtual ~TRefObject() = default;

    // Releases what the object owns; called by ReleaseOrFree before the last
    // reference of the caller's slot is dropped. Does nothing here.
    virtual void Cleanup() {}
    // Adds one line for a property sheet: column 0 the name "RefCount",
    // column 1 the count; nothing for other columns.
    virtual void Describe(int column, std::vector<std::string>& lines) const;

    int RefCount() const { return count_.load(std::memory_order_acquire); }

private:
    friend void AddRef(TRefObject* object);
    friend void DropRef(TRefObject* object);
    std::atomic<int> count_{0};  // 0 after construction; the object dies when a drop reaches 0
};

// Fails (as an assertion) unless the object holds a counted reference:
// "Объект не инициализирован, имя класса "<class>"".
void CheckReferenced(const TRefObject* object);

void AddRef(TRefObject* object);
// Drops one reference; destroys the object when none is left.
void DropRef(TRefObject* object);

// Stores object in an empty slot and counts the reference.
void AcquireRef(TRefObject*& slot, TRefObject* object);
// Checks and drops the slot's reference; the slot is empty afterwards.
void ReleaseRef(TRefObject*& slot);
// As ReleaseRef, but calls Cleanup first while holding a second reference.
// When Cleanup fails the slot keeps its reference and the failure passes on.
void ReleaseOrFree(TRefObject*& slot);

// An owning pointer that holds one counted reference.
template <typename T>
class TRef {
public:
    TRef() = default;
    explicit TRef(T* object) : object_(object) {
        if (object_) AddRef(object_);
    }
    TRef(const TRef& other) : TRef(other.object_) {}
    TRef(TRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    TRef& operator=(TRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~TRef() {
        if (object_) DropRef(object_);
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

template <typename T, typename... Args>
TRef<T> MakeRef(Args&&... args) {
    return TRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace orvex
