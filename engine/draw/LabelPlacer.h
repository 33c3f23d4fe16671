// Where a picture's labels lie, so that a new one meets none of them.
#pragma once

#include <vector>

namespace orvex::engine {

// Boxes of placed labels; a label is placed only where none lies yet. Each
// box is filed under every cell of kCell pixels that it covers, so a new box
// is held against the boxes near it only.
class LabelPlacer {
public:
    LabelPlacer(int width, int height);
    // Takes the box when it lies inside the picture and meets no taken box.
    bool Take(double minX, double minY, double maxX, double maxY);

private:
    struct Box {
        double minX, minY, maxX, maxY;
    };
    static constexpr int kCell = 64;
    int columns_, rows_;
    double width_, height_;
    std::vector<std::vector<Box>> cells_;
};

}  // namespace orvex::engine
