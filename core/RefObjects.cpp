/*
 * Counts references to objects held in slots that the callers own. AcquireRef fills a slot and
 * raises the count; ReleaseRef and ReleaseOrFree check the count, empty the slot and lower it, and
 * DropRef deletes the object at zero. A failed check throws an error naming the object's class.
 */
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
    // __cxa_demangle returns a buffer from malloc, so std::free must release it.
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
    // fetch_sub returns the count before the drop, so 1 means this was the last reference.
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
        // Starting from one reference, the count is 2 during Cleanup, 1 after this block and 0 at
        // the final drop.
        TRef<TRefObject> guard(slot);  // keeps the object alive while it cleans up
        slot->Cleanup();
    }
    DropRef(std::exchange(slot, nullptr));
}

}  // namespace orvex
