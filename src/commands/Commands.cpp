// The dispatch table.
#include "Commands.h"

#include <utility>

namespace orvex {

// Compares the name with the table's entries in order, letter case included, and gives nullptr
// when none matches, so a caller must test the result before calling through it.
TCommandHandler FindCommand(std::string_view name) {
    static constexpr std::pair<std::string_view, TCommandHandler> kCommands[] = {
        {"GetDbNames", &GetDbNames},
        {"Search", &Search},
        {"GetDbConfiguration", &GetDbConfiguration},
        {"MakeImage", &MakeImage},
        {"QueryObjectIdsBySemData", &QueryObjectIdsBySemData},
    };
    for (const auto& [command, handler] : kCommands)
        if (name == command) return handler;
    return nullptr;
}

}  // namespace orvex
