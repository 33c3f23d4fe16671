// Text at the engine's edge. Inside, every text and every failure message is
// UTF-8, as GDAL, SQLite and PostgreSQL speak; the automation interface
// speaks windows-1251. Texts convert in the accessors; failure messages
// convert once, in AtBoundary, around every automation call that can fail.
#pragma once

#include <stdexcept>
#include <string>

#include "core/Cp1251.h"

namespace orvex::engine {

inline std::string Out(std::string_view utf8) {
    return Utf8ToCp1251(utf8);
}
inline std::string In(std::string_view cp1251) {
    return Cp1251ToUtf8(cp1251);
}

// A failure inside the engine, its message in UTF-8.
[[noreturn]] inline void Fail(const std::string& utf8Message) {
    throw std::runtime_error(utf8Message);
}

// Runs body; a failure leaves with its message in windows-1251.
template <typename Body>
decltype(auto) AtBoundary(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        throw std::runtime_error(Out(e.what()));
    }
}

}  // namespace orvex::engine
