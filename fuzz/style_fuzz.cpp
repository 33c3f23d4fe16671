// Layer styles (OGR feature style strings, UTF-8 as the catalogue gives
// them): parsed, and when they parse, every vector layer of the demo town
// is drawn with the style and the drawing replayed into a BMP. A style is
// understood or refused with a message; every length it gives is a number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "Town.h"
#include "engine/data/Session.h"
#include "engine/draw/Formats.h"
#include "engine/draw/Paint.h"
#include "engine/draw/Picture.h"
#include "engine/draw/Style.h"

namespace {

using namespace orvex::engine;

Session* gSession = nullptr;

void Release() {
    delete gSession;
    gSession = nullptr;
}

bool Finite(const Length& length) {
    return std::isfinite(length.value) && length.value >= 0 && std::isfinite(length.Pixels(2400, 1e6));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const orvex::fuzz::Town& town = orvex::fuzz::DemoTown();
    ConnectionSettings settings;
    settings.spatialDbId = town.gpkg;
    gSession = new Session(settings);
    std::atexit(Release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    LayerStyle style;
    try {
        style = ParseStyle(text);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).empty()) std::abort();  // a refusal always says why
        return 0;
    }
    for (const PenTool& pen : style.pens) {
        if (!Finite(pen.width)) std::abort();
        for (const Length& dash : pen.dash)
            if (!Finite(dash)) std::abort();
    }
    if (style.symbol && !Finite(style.symbol->size)) std::abort();
    if (style.label && !Finite(style.label->size)) std::abort();

    // The style as the catalogue would hold it for each vector layer (the
    // layers are the session's own, not copies).
    for (const LayerEntry& layer : gSession->Layers())
        if (layer.ogr != nullptr) const_cast<LayerEntry&>(layer).style = text;
    // The middle of the town, a metre a pixel, north up. Its box and the
    // margin around it hold no layer whole: when it does, GDAL bisects the
    // layer's rtree for its extent (some 200 queries), slowing the target
    // tenfold.
    Surface surface(400, 250, 96, 96);
    surface.view.Navigate(6200200, 400420, 0.0254 / 96, 0.0254 / 96);
    try {
        PaintXml(*gSession, surface,
                 "<layer oid='districts'/><layer oid='streets'/><layer oid='buildings'/><layer oid='pois'/>");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).empty()) std::abort();  // such as a label field the layer lacks
    }
    const auto bmp = Encode(surface.drawing, 400, 250, 96, 96, orvex::automation::kBmp);
    if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') std::abort();
    return 0;
}
