// The message of a failure, for tests that compare it.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "Cp1251.h"

namespace orvex::testing {

// What fn fails with, converted from windows-1251 to UTF-8, or "<no failure>".
inline std::string FailureText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return Cp1251ToUtf8(e.what());
    }
    return "<no failure>";
}

}  // namespace orvex::testing
