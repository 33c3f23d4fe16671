#include "core/ExceptionUtils.h"

#include "core/StrUtils.h"

namespace orvex {

void RaiseCustomError(std::string_view text, std::string_view suffix) {
    // The message opens with LF then CR (in that order) and the class name.
    std::string message = Format("%s[%s]%s", std::string_view("\n\r"), ECustom::kClassName, text);
    if (!suffix.empty()) message += suffix;
    throw ECustom(message);
}

}  // namespace orvex
