// A fixed collection of automation objects, indexed from 0.
#pragma once

#include <string>
#include <vector>

#include "automation/OrvexAutomation.h"
#include "engine/data/Boundary.h"

namespace orvex::engine {

template <typename T>
class List : public automation::ICollection<T> {
public:
    // Takes over the vector it is given, so the set of items is fixed from here on, while the
    // objects themselves stay shared with their other holders.
    explicit List(std::vector<automation::Ptr<T>> items) : items_(std::move(items)) {}
    int Count() override { return static_cast<int>(items_.size()); }
    automation::Ptr<T> Item(int index) override {
        return AtBoundary([&] {
            // With three items, 2 is the last valid index and 3 fails; an empty list fails for
            // every index.
            if (index < 0 || index >= static_cast<int>(items_.size()))
                Fail("Index " + std::to_string(index) + " is out of range 0.." + std::to_string(items_.size()) + "-1");
            return items_[static_cast<std::size_t>(index)];
        });
    }

private:
    std::vector<automation::Ptr<T>> items_;
};

}  // namespace orvex::engine
