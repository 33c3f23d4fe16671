// The message of a failure, for tests that compare it.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/Cp1251.h"

namespace orvex::testing {

// What fn fails with, as it stands (windows-1251), or "<no failure>".
inline std::string FailureMessage(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// The same, converted to UTF-8 for comparing with the test's own texts.
inline std::string FailureText(const std::function<void()>& fn) {
    return Cp1251ToUtf8(FailureMessage(fn));
}

}  // namespace orvex::testing
