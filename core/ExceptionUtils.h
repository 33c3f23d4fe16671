// Failures of the system: exceptions that carry one message text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

// The base of every failure the system raises itself. The message is
// windows-1251 text and is what reaches the log.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    explicit Error(std::string_view message) : std::runtime_error(std::string(message)) {}
    explicit Error(const char* message) : std::runtime_error(message) {}
};

// An error whose message names its class; raised by RaiseCustomError only.
class ECustom : public Error {
public:
    using Error::Error;
    static constexpr std::string_view kClassName = "ECustom";
};

// Raises an ECustom whose message is LF, CR, "[ECustom]", text, suffix.
[[noreturn]] void RaiseCustomError(std::string_view text, std::string_view suffix = {});

}  // namespace orvex
