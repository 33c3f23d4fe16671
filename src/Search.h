// The search cache of one database.
#pragma once

namespace orvex {

class TSearchCache {};

}  // namespace orvex
