/*
 * Grants label space first come, first served: an accepted box is kept and blocks later ones.
 */
#include "engine/draw/LabelPlacer.h"

#include <algorithm>
#include <cstddef>

namespace orvex::engine {

// Rounded up so that a partial last cell counts: width 100 gives 2 columns.
LabelPlacer::LabelPlacer(int width, int height)
    : columns_((width + kCell - 1) / kCell),
      rows_((height + kCell - 1) / kCell),
      width_(width),
      height_(height),
      cells_(static_cast<std::size_t>(columns_) * rows_) {}

bool LabelPlacer::Take(double minX, double minY, double maxX, double maxY) {
    if (minX < 0 || minY < 0 || maxX > width_ || maxY > height_) return false;
    // maxX may equal the width: at 128 it gives cell 2, clamped to 1, the last column.
    const int c1 = static_cast<int>(minX) / kCell, c2 = std::min(columns_ - 1, static_cast<int>(maxX) / kCell);
    const int r1 = static_cast<int>(minY) / kCell, r2 = std::min(rows_ - 1, static_cast<int>(maxY) / kCell);
    // Strict comparisons let boxes that merely share an edge both stand.
    for (int r = r1; r <= r2; ++r)
        for (int c = c1; c <= c2; ++c)
            for (const Box& b : cells_[static_cast<std::size_t>(r) * columns_ + c])
                if (minX < b.maxX && b.minX < maxX && minY < b.maxY && b.minY < maxY) return false;
    // Filed only after every cell has passed, so a refused box leaves nothing behind.
    for (int r = r1; r <= r2; ++r)
        for (int c = c1; c <= c2; ++c)
            cells_[static_cast<std::size_t>(r) * columns_ + c].push_back({minX, minY, maxX, maxY});
    return true;
}

}  // namespace orvex::engine
