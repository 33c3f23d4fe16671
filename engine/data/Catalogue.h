// The catalogue's automation objects: layers, their semantic tables and
// field descriptions, and reference books. Each keeps its session alive.
#pragma once

#include <memory>

#include "automation/OrvexAutomation.h"

namespace orvex::engine {

class Session;
struct LayerEntry;

automation::Ptr<automation::ILayer> NewLayer(std::shared_ptr<Session> session, const LayerEntry& layer);
automation::Ptr<automation::IRefBook> NewRefBook(std::shared_ptr<Session> session, std::string table);

}  // namespace orvex::engine
