// Paint descriptions, as MakeImage hands them to the map engine (the
// elements inside <Paint>, windows-1251), drawn on a picture of the demo
// town and replayed into a BMP (the cheapest file to make). A description
// is drawn or refused with a message; either way the picture can be made.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Town.h"
#include "engine/control/Engine.h"

namespace {

using orvex::automation::Ptr;

Ptr<orvex::automation::IControl> gControl;

void Release() {
    gControl.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const orvex::fuzz::Town& town = orvex::fuzz::DemoTown();
    gControl.reset(orvex::engine::NewControl());
    gControl->SetSpatialDbId(town.gpkg);
    gControl->SetRastersLocation(town.rasters);
    gControl->SetDbActive(true);
    std::atexit(Release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The middle of the town, a metre a pixel, north up. Its box and the
    // margin around it hold no layer whole: when it does, GDAL bisects the
    // layer's rtree for its extent (some 200 queries), slowing the target
    // tenfold.
    Ptr<orvex::automation::IPicture> picture = gControl->CreatePicture();
    picture->SetWidth(400);
    picture->SetHeight(250);
    picture->SetResolutionX(96);
    picture->SetResolutionY(96);
    Ptr<orvex::automation::ISurface> surface = picture->Surface();
    surface->Navigator()->Navigate(6200200, 400420, 0.0254 / 96);
    try {
        gControl->Orvex()->ActiveDb()->PaintXml(*surface, text);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).empty()) std::abort();  // a refusal always says why
    }
    const std::vector<std::uint8_t> bmp = picture->Data(orvex::automation::kBmp);
    if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') std::abort();
    return 0;
}
