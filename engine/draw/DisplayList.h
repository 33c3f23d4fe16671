// The drawing of one picture, kept until a file is made of it, and replayed
// into the canvas of the file's kind.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/draw/Budget.h"
#include "engine/draw/Canvas.h"

namespace orvex::engine {

// Shapes in the order drawn; labels are kept apart and replayed last, over
// every shape. With a budget, each thing drawn is charged to it before it is
// kept, and the replay stops when the picture's time is up.
class DisplayList : public Canvas {
public:
    explicit DisplayList(Budget* budget = nullptr) : budget_(budget) {}
    void DrawPath(const Path& path, const Brush* brush, const Pen* pen) override;
    // The same without a copy of the path.
    void DrawPath(std::shared_ptr<const Path> path, const Brush* brush, const Pen* pen);
    void DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) override;
    void DrawText(const TextRun& text) override;
    void DrawImage(const Image& image) override;
    void DrawImage(std::shared_ptr<const Image> image);
    void DrawLabel(TextRun label);

    void Replay(Canvas& canvas) const;
    // Whether a raster (a photograph, say) is among the shapes.
    bool HasImages() const;
    // How many shapes and labels it holds: it changes with each one drawn.
    std::size_t Size() const { return items_.size() + labels_.size(); }

private:
    struct PathItem {
        std::shared_ptr<const Path> path;
        std::optional<Brush> brush;
        std::optional<Pen> pen;
    };
    struct SymbolsItem {
        std::vector<PointF> at;
        Symbol symbol;
    };
    using Item = std::variant<PathItem, SymbolsItem, TextRun, std::shared_ptr<const Image>>;
    Budget* budget_;
    std::vector<Item> items_;
    std::vector<TextRun> labels_;
};

}  // namespace orvex::engine
