// Map objects: the features of the vector layers, by identifier (the decimal
// text of the feature id) and by a contour that meets them.
#pragma once

#include <memory>

#include "automation/OrvexAutomation.h"

namespace orvex::engine {

class Session;

automation::Ptr<automation::IMapObjects> NewMapObjects(std::shared_ptr<Session> session);

}  // namespace orvex::engine
