/*
 * Fills a printf-like format from arguments that are already strings, so %s, %d and %S all just
 * take the next one.
 */
#include "StrUtils.h"

namespace orvex::format_detail {

std::string FormatList(std::string_view format, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(format.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char spec = format[i + 1];
        if (spec == '%') {
            out += '%';
            ++i;
        } else if ((spec == 's' || spec == 'd' || spec == 'S') && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            // With an unknown letter or no argument left, the percent sign stays as text.
            out += c;
        }
    }
    return out;
}

}  // namespace orvex::format_detail
