// The dispatch table.
#include "server/commands/Commands.h"

#include <utility>

namespace orvex {

namespace {

// Names are matched by exact comparison, letter case included, and the first equal row wins, so a
// new command needs a row here besides its declaration.
constexpr std::pair<std::string_view, TCommandHandler> kCommands[] = {
    {"GetDbNames", &GetDbNames},
    {"Search", &Search},
    {"GetDbConfiguration", &GetDbConfiguration},
    {"MakeImage", &MakeImage},
    {"QueryObjectIdsBySemData", &QueryObjectIdsBySemData},
    {"GetDbExtent", &GetDbExtent},
};

}  // namespace

TCommandHandler FindCommand(std::string_view name) {
    for (const auto& [command, handler] : kCommands)
        if (name == command) return handler;
    return nullptr;
}

// Returns the table's view rather than the argument, so the result does not depend on the
// request's text.
std::string_view CommandName(std::string_view name) {
    for (const auto& [command, handler] : kCommands)
        if (name == command) return command;
    return {};
}

}  // namespace orvex
