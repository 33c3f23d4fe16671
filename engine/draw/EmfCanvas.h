// The vector canvas: an enhanced metafile (EMF) in memory, written with
// libUEMF. One logical unit is one picture pixel; the frame says how large
// the picture is at its resolution. Colours are opaque (EMF has no alpha for
// shapes) and text halos are left out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/draw/Canvas.h"

namespace orvex::engine {

class EmfCanvas : public Canvas {
public:
    EmfCanvas(int width, int height, int dpiX, int dpiY, Ground ground = {});
    ~EmfCanvas() override;
    EmfCanvas(const EmfCanvas&) = delete;
    EmfCanvas& operator=(const EmfCanvas&) = delete;

    void DrawPath(const Path& path, const Brush* brush, const Pen* pen) override;
    void DrawSymbols(const std::vector<PointF>& at, const Symbol& symbol) override;
    void DrawText(const TextRun& text) override;
    void DrawImage(const Image& image) override;

    // Ends the metafile and gives its bytes; the canvas takes no more drawing.
    std::vector<std::uint8_t> Finish();

private:
    struct Handles;
    void Append(char* record);
    std::uint32_t SelectPen(const Pen* pen);
    std::uint32_t SelectBrush(const Brush* brush);
    void Delete(std::uint32_t handle);

    int width_, height_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace orvex::engine
