#include "core/RefObjects.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"

namespace orvex {
namespace {

std::string ClassName(const TRefObject* object) {
    if (object == nullptr) return std::string(Ru<"НЕ известно">());
    const char* mangled = typeid(*object).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? name.get() : mangled;
}

}  // namespace

void TRefObject::Describe(int column, std::vector<std::string>& lines) const {
    if (column == 0) lines.emplace_back("RefCount");
    if (column == 1) lines.push_back(std::to_string(RefCount()));
}

void CheckReferenced(const TRefObject* object) {
    if (object != nullptr && object->RefCount() > 0) return;
    throw Error(Format(Ru<"Объект не инициализирован, имя класса \"%S\"">(), ClassName(object)));
}

void AddRef(TRefObject* object) {
    object->count_.fetch_add(1, std::memory_order_relaxed);
}

void DropRef(TRefObject* object) {
    if (object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

void AcquireRef(TRefObject*& slot, TRefObject* object) {
    slot = object;
    if (object) AddRef(object);
}

void ReleaseRef(TRefObject*& slot) {
    if (slot == nullptr) return;
    CheckReferenced(slot);
    DropRef(std::exchange(slot, nullptr));
}

void ReleaseOrFree(TRefObject*& slot) {
    if (slot == nullptr) return;
    CheckReferenced(slot);
    {
        TRef<TRefObject> guard(slot);  // keeps the object alive while it cleans up
        slot->Cleanup();
    }
    DropRef(std::exchange(slot, nullptr));
}

std::size_t TRefObjectList::Add(TRefObject* object) {
    Insert(items_.size(), object);
    return items_.size() - 1;
}

void TRefObjectList::Insert(std::size_t index, TRefObject* object) {
    if (index > items_.size()) throw Error("List index out of bounds (" + std::to_string(index) + ")");
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), object);
    if (object) AddRef(object);
}

void TRefObjectList::Delete(std::size_t index) {
    if (index >= items_.size()) throw Error("List index out of bounds (" + std::to_string(index) + ")");
    TRefObject* slot = items_[index];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    Remove(slot);
}

void TRefObjectList::Clear() {
    while (!items_.empty()) Delete(items_.size() - 1);
}

void TRefObjectList::Remove(TRefObject*& slot) {
    if (cleanupOnRemove_)
        ReleaseOrFree(slot);
    else
        ReleaseRef(slot);
}

}  // namespace orvex
