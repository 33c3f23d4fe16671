#include "engine/draw/TextMeasure.h"

#include <cairo.h>

#include <unordered_map>

#include "engine/draw/CairoCanvas.h"

namespace orvex::engine {

TextExtents MeasureText(const std::string& utf8, const std::string& font, bool bold, double size) {
    // One scratch context and a bounded cache of extents per thread: labels
    // repeat (street names, house numbers), and measuring is the dear part.
    thread_local CairoSurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
    thread_local CairoPtr cr(cairo_create(scratch.get()));
    thread_local std::unordered_map<std::string, TextExtents> cache;
    std::string key = font;
    key += bold ? '\1' : '\0';
    key += std::to_string(size);
    key += '\0';
    key += utf8;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    SelectFont(cr.get(), font, bold, size);
    cairo_text_extents_t text;
    cairo_text_extents(cr.get(), utf8.c_str(), &text);
    cairo_font_extents_t fontExtents;
    cairo_font_extents(cr.get(), &fontExtents);
    const TextExtents extents{text.x_advance, fontExtents.ascent, fontExtents.descent};
    if (cache.size() >= 20000) cache.clear();
    cache.emplace(std::move(key), extents);
    return extents;
}

}  // namespace orvex::engine
