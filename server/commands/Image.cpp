// MakeImage: a map picture drawn by the GIS, with the outline of one object.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string_view>

#include "core/Cp1251.h"
#include "core/ExceptionUtils.h"
#include "core/StrUtils.h"
#include "server/commands/Commands.h"

namespace orvex {
namespace {

using automation::Ptr;

// The picture code of a format text: a format's name, in any letter case,
// or JPG for JPEG.
int FormatCode(const std::string& format) {
    for (const auto& [code, name] : automation::kPictureFormats)
        if (SameText(format, name)) return code;
    if (SameText(format, "JPG")) return automation::kJpeg;
    // The message lists five formats; PNG is accepted all the same.
    throw Error(Format(Ru<"Ошибка формирования изображения: неверно задан формат \"%s\". "
                          "Допустимые форматы: BMP,JPEG,JPG,GIF,EMF">(),
                       format));
}

// Levels of elements that a Paint may hold. Its elements go on as their
// serialised text, indented a tab a level, so that text grows with the square
// of the depth; the paint language needs far fewer levels.
constexpr int kMaxPaintDepth = 64;

// Whether elements lie more than `levels` levels below `element`; looks no
// deeper than that.
bool DeeperThan(const XmlNode& element, int levels) {
    for (const auto& child : element.Children())
        if (child->IsElement() && (levels == 0 || DeeperThan(*child, levels - 1))) return true;
    return false;
}

bool BooleanAttr(const XmlNode& request, std::string_view name, bool fallback) {
    try {
        return request.BoolAttr(name, fallback);
    } catch (const Error&) {
        throw Error("Could not convert variant of type (String) into type (Boolean)");
    }
}

// BgColor, "#RRGGBB"; white without it.
std::uint32_t BackgroundColor(const XmlNode& request) {
    const std::string text = request.Attr("BgColor", "#FFFFFF");
    std::uint32_t rgb = 0;
    const bool hex = text.size() == 7 && text[0] == '#' &&
                     std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex) throw Error("BgColor must be a colour written #RRGGBB, not \"" + text + "\"");
    std::from_chars(text.data() + 1, text.data() + text.size(), rgb, 16);
    return rgb;
}

// Tiles of a picture: a grid of square tiles inside a margin, each cut
// from the one picture and sent as a file of its own.
struct TileGrid {
    int size = 0, columns = 1, rows = 1, margin = 0;
};

constexpr int kMaxTileSide = 8192, kMaxTileCount = 64, kMaxTileMargin = 4096;

int TileNumber(const XmlNode& request, std::string_view name, int fallback, int least, int most) {
    const int value = request.HasAttr(name) ? ParseInteger(request.Attr(name)) : fallback;
    if (value < least || value > most)
        throw Error(std::string(name) + " must be a whole number from " + std::to_string(least) + " to " +
                    std::to_string(most));
    return value;
}

// The grid that TileSize, TileColumns, TileRows and TileMargin ask for;
// none without any of them. The picture must be the grid and its margin.
std::optional<TileGrid> ReadTileGrid(const XmlNode& request, int width, int height) {
    if (!request.HasAttr("TileSize") && !request.HasAttr("TileColumns") && !request.HasAttr("TileRows") &&
        !request.HasAttr("TileMargin"))
        return std::nullopt;
    if (!request.HasAttr("TileSize")) throw Error("TileColumns, TileRows and TileMargin need TileSize");
    TileGrid grid;
    grid.size = TileNumber(request, "TileSize", 0, 1, kMaxTileSide);
    grid.columns = TileNumber(request, "TileColumns", 1, 1, kMaxTileCount);
    grid.rows = TileNumber(request, "TileRows", 1, 1, kMaxTileCount);
    grid.margin = TileNumber(request, "TileMargin", 0, 0, kMaxTileMargin);
    if (static_cast<long>(grid.columns) * grid.size + 2L * grid.margin != width ||
        static_cast<long>(grid.rows) * grid.size + 2L * grid.margin != height)
        throw Error("Width and Height must be TileColumns and TileRows tiles of TileSize pixels with TileMargin "
                    "pixels around them: " +
                    std::to_string(static_cast<long>(grid.columns) * grid.size + 2L * grid.margin) + "x" +
                    std::to_string(static_cast<long>(grid.rows) * grid.size + 2L * grid.margin) + ", not " +
                    std::to_string(width) + "x" + std::to_string(height));
    return grid;
}

automation::IDatabase& ActiveDb(automation::IControl& control, Ptr<automation::IDatabase>& holder) {
    holder = control.Orvex()->ActiveDb();
    return *holder;
}

// The selected object's outline: white and wider first, red and narrower
// over it, so that it shows on dark and light maps alike.
constexpr automation::OutlinePen kSelectionPens[] = {{0xFFFFFF, 1.0}, {0xFF0000, 0.5}};

}  // namespace

void MakeImage(TCommandContext& context, const XmlNode& request, XmlNode& response) {
    automation::IControl& control = context.registry.GetDbObject(GetDbNameAttr(request));
    const int format = FormatCode(request.Attr("Format", "GIF"));
    Ptr<automation::IPicture> picture = control.CreatePicture();
    // Each attribute is read just before its write, so the writes before a
    // missing or malformed one have been made.
    const int width = ParseInteger(request.Attr("Width"));
    picture->SetWidth(width);
    const int height = ParseInteger(request.Attr("Height"));
    picture->SetHeight(height);
    picture->SetResolutionX(ParseInteger(request.Attr("DPI")));
    picture->SetResolutionY(ParseInteger(request.Attr("DPI")));
    // The ground is asked for by attributes that older clients never send;
    // without them the picture is drawn on white, as it always was.
    if (request.HasAttr("Transparent") || request.HasAttr("BgColor"))
        picture->SetBackground(BooleanAttr(request, "Transparent", false), BackgroundColor(request));
    Ptr<automation::ISurface> surface = picture->Surface();
    Ptr<automation::INavigator> navigator = surface->Navigator();
    navigator->SetXAngle(request.NumAttr("XAngle", std::numbers::pi / 2));
    navigator->SetYMirror(BooleanAttr(request, "YMirror", true));
    // So is a view in another coordinate system than the database's.
    if (request.HasAttr("Crs")) navigator->SetCrs(request.Attr("Crs"));
    const double zoomScale = request.NumAttr("ZoomScale");
    const double centerY = request.NumAttr("CenterY");
    const double centerX = request.NumAttr("CenterX");
    // A picture stretched along its vertical axis is asked for by an
    // attribute that older clients never send; without it the view is
    // placed exactly as it always was.
    if (request.HasAttr("VerticalZoomScale")) {
        const double verticalZoomScale = request.NumAttr("VerticalZoomScale");
        navigator->NavigateStretched(centerX, centerY, zoomScale, verticalZoomScale);
    } else {
        navigator->Navigate(centerX, centerY, zoomScale);
    }

    // Tiles cut from the picture are asked for by attributes that older
    // clients never send; checked before anything is drawn.
    const std::optional<TileGrid> tiles = ReadTileGrid(request, width, height);

    // A request without Paint draws an empty paint text.
    std::string paint;
    if (const XmlNode* paintElement = request.FirstChild("Paint")) {
        if (DeeperThan(*paintElement, kMaxPaintDepth))
            throw Error(Format(Ru<"Ошибка формирования изображения: элементы Paint вложены глубже %d уровней">(),
                               kMaxPaintDepth));
        for (const auto& child : paintElement->Children())
            if (child->IsElement()) paint += child->Serialise();
    }
    Ptr<automation::IDatabase> active;
    ActiveDb(control, active).PaintXml(*surface, paint);

    const std::string selected = request.Attr("SelectedObject", "");
    // The database that drew the paint outlines the object with both pens.
    if (!selected.empty()) active->PaintOutline(*surface, selected, kSelectionPens);
    if (!tiles) {
        XmlNode& image = response.AppendElement("Image");
        image.SetValue(picture->Data(format));
        return;
    }
    for (int row = 0; row < tiles->rows; ++row)
        for (int column = 0; column < tiles->columns; ++column) {
            XmlNode& image = response.AppendElement("Image");
            image.SetAttr("Column", static_cast<std::int64_t>(column));
            image.SetAttr("Row", static_cast<std::int64_t>(row));
            image.SetValue(picture->RegionData(format, tiles->margin + column * tiles->size,
                                               tiles->margin + row * tiles->size, tiles->size, tiles->size));
        }
}

}  // namespace orvex
