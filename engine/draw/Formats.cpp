/*
 * Turns a recorded drawing into the bytes of a picture file. Encode replays the drawing into a
 * metafile canvas, which yields its own bytes, or into a Cairo canvas that EncodeRaster then
 * encodes. There PNG goes straight to libpng; GIF, BMP and JPEG become an in-memory GDAL raster
 * that points at our pixels and is copied into a /vsimem file by the format's driver. GIF pixels
 * first pass through Quantize, which uses an exact palette when the colours fit and a median cut
 * when they do not.
 */
#include "engine/draw/Formats.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

#include "engine/data/Boundary.h"
#include "engine/draw/CairoCanvas.h"
#include "engine/draw/EmfCanvas.h"

namespace orvex::engine {
namespace {

struct VsiFree {
    void operator()(GByte* p) const { VSIFree(p); }
};

struct CslDestroy {
    void operator()(char** list) const { CSLDestroy(list); }
};
using StringList = std::unique_ptr<char*, CslDestroy>;

// A band of bytes that GDAL reads straight from our memory.
void AddBand(GDALDataset& dataset, const std::uint8_t* data, int pixelOffset, int lineOffset) {
    // Options are strings, so the address travels as text; the last byte stays zero to end it.
    // Nothing is copied: data must stay alive and in place as long as the dataset is read.
    char pointer[64] = {};
    CPLPrintPointer(pointer, const_cast<std::uint8_t*>(data), sizeof pointer - 1);
    StringList options(CSLSetNameValue(nullptr, "DATAPOINTER", pointer));
    // CSLSetNameValue may move the list and returns its new place, so ownership is released before
    // the call and taken back after it.
    options.reset(CSLSetNameValue(options.release(), "PIXELOFFSET", std::to_string(pixelOffset).c_str()));
    options.reset(CSLSetNameValue(options.release(), "LINEOFFSET", std::to_string(lineOffset).c_str()));
    if (dataset.AddBand(GDT_Byte, options.get()) != CE_None) Fail("Cannot hand the picture to GDAL");
}

// The raster starts with no bands; AddBand attaches them. Registering the drivers here also serves
// WriteFile, which looks its driver up in the same manager.
GDALDatasetUniquePtr MemoryRaster(int width, int height) {
    GDALAllRegister();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    if (mem == nullptr) Fail("GDAL has no MEM driver");
    GDALDatasetUniquePtr dataset(mem->Create("", width, height, 0, GDT_Byte, nullptr));
    if (!dataset) Fail("Cannot make an in-memory raster");
    return dataset;
}

// The file that a GDAL driver makes of the raster, read back from /vsimem.
std::vector<std::uint8_t> WriteFile(GDALDataset& source, const char* driverName, const char* extension,
                                    const std::vector<std::string>& creationOptions) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    if (driver == nullptr) Fail(std::string("GDAL has no ") + driverName + " driver");
    // The number gives each call its own file name, also when several threads write at once, since
    // /vsimem is shared by the whole process.
    static std::atomic<unsigned> counter{0};
    const std::string name = "/vsimem/orvex-picture-" + std::to_string(counter++) + "." + extension;
    StringList options;
    for (const auto& option : creationOptions) options.reset(CSLAddString(options.release(), option.c_str()));
    {
        // The block ends the dataset's life before the read below: a driver may finish its file
        // only when the dataset is closed.
        GDALDatasetUniquePtr file(driver->CreateCopy(name.c_str(), &source, FALSE, options.get(), nullptr, nullptr));
        if (!file) {
            VSIUnlink(name.c_str());
            Fail(std::string("Cannot write the ") + driverName + " picture: " + CPLGetLastErrorMsg());
        }
    }
    vsi_l_offset length = 0;
    // TRUE takes the buffer away from the file, so it is ours to free, even after the name is
    // gone.
    std::unique_ptr<GByte, VsiFree> bytes(VSIGetMemFileBuffer(name.c_str(), &length, TRUE));
    VSIUnlink(name.c_str());
    if (!bytes) Fail(std::string("Cannot read back the ") + driverName + " picture");
    return {bytes.get(), bytes.get() + length};
}

bool Clear(std::uint32_t argb);

// A cut of a 5-bit-per-channel histogram into boxes of colour, each box a
// palette entry (median cut, with boxes chosen and cut by squared error).
class PaletteCut {
public:
    // Adds each pixel to the bin of its colour. stride is in bytes, and pixels are words of
    // 0xAARRGGBB. Pixels that clear leaves out are not counted, so they do not pull on the
    // palette.
    PaletteCut(const std::uint8_t* pixels, int width, int height, int stride, bool clear) {
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < width; ++x) {
                const std::uint32_t c = row[x];
                if (clear && Clear(c)) continue;
                Bin& bin = bins_[Key(c)];
                ++bin.count;
                bin.r += (c >> 16) & 0xFF;
                bin.g += (c >> 8) & 0xFF;
                bin.b += c & 0xFF;
            }
        }
    }

    // Splits into at most `colors` boxes; fills each bin's palette index.
    // The box with the largest squared error is cut along its widest
    // channel where the two halves' squared errors are least, so that a few
    // pixels of a strong colour (an outline) keep a palette entry of their own.
    std::vector<std::uint32_t> Cut(std::size_t colors, std::array<std::uint8_t, 32768>& indexOfBin) {
        // Only occupied bins take part. Each box is a range of this list, so cutting a box means
        // sorting its range and dividing it in two; the other boxes' ranges do not move. colors
        // may be 256 at most, because the palette index is stored in a byte.
        std::vector<std::uint16_t> used;
        for (std::uint32_t k = 0; k < bins_.size(); ++k)
            if (bins_[k].count) used.push_back(static_cast<std::uint16_t>(k));
        struct Box {
            std::size_t begin, end;  // into used
            double error;            // squared error of its pixels from their mean colour
        };
        std::vector<Box> boxes{{0, used.size(), 0}};
        boxes[0].error = Error(used, 0, used.size());
        while (boxes.size() < colors) {
            // boxes.size() stands for no choice yet. A box with one bin or no error cannot gain
            // from a cut; when no other kind is left, the palette ends up shorter than colors.
            std::size_t pick = boxes.size();
            for (std::size_t i = 0; i < boxes.size(); ++i)
                if (boxes[i].end - boxes[i].begin > 1 && boxes[i].error > 0 &&
                    (pick == boxes.size() || boxes[i].error > boxes[pick].error))
                    pick = i;
            if (pick == boxes.size()) break;
            const Box box = boxes[pick];
            int axis = 0;
            double best = -1;
            for (int ch = 0; ch < 3; ++ch) {
                const double spread = Spread(used, box.begin, box.end, ch);
                if (spread > best) best = spread, axis = ch;
            }
            const auto first = used.begin() + static_cast<std::ptrdiff_t>(box.begin);
            const auto last = used.begin() + static_cast<std::ptrdiff_t>(box.end);
            std::sort(first, last, [this, axis](std::uint16_t a, std::uint16_t b) {
                return bins_[a].Mean(axis) < bins_[b].Mean(axis);
            });
            // The cut with the least squared error along the axis, by prefix sums.
            double n = 0, sum = 0, sum2 = 0;
            double totalN = 0, totalSum = 0, totalSum2 = 0;
            for (std::size_t i = box.begin; i < box.end; ++i) {
                const Bin& bin = bins_[used[i]];
                totalN += static_cast<double>(bin.count), totalSum += bin.Sum(axis), totalSum2 += bin.Sum2(axis);
            }
            std::size_t split = box.begin + 1;
            double bestError = HUGE_VAL;
            // Stops one bin before the end so that both sides hold pixels and neither division is
            // by zero. Take 90 pixels at 0, 10 at 10 and 5 at 200: a cut after the first bin
            // leaves an error of about 120333, after the second one of 900, so split falls before
            // the last bin and the few bright pixels get a box to themselves.
            for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
                const Bin& bin = bins_[used[i]];
                n += static_cast<double>(bin.count), sum += bin.Sum(axis), sum2 += bin.Sum2(axis);
                const double rn = totalN - n, rsum = totalSum - sum, rsum2 = totalSum2 - sum2;
                const double error = (sum2 - sum * sum / n) + (rsum2 - rsum * rsum / rn);
                if (error < bestError) bestError = error, split = i + 1;
            }
            boxes[pick] = {box.begin, split, Error(used, box.begin, split)};
            boxes.push_back({split, box.end, Error(used, split, box.end)});
        }
        std::vector<std::uint32_t> palette;
        for (const Box& box : boxes) {
            std::uint64_t n = 0, r = 0, g = 0, b = 0;
            for (std::size_t i = box.begin; i < box.end; ++i) {
                const Bin& bin = bins_[used[i]];
                n += bin.count, r += bin.r, g += bin.g, b += bin.b;
                // The entry is pushed after this loop, so palette.size() is already its index.
                // Bins without pixels are left as the caller set them.
                indexOfBin[used[i]] = static_cast<std::uint8_t>(palette.size());
            }
            // The colour is the mean over pixels, not over bins, rounded down: a sum of 511 over 2
            // pixels gives 255.
            palette.push_back(n ? static_cast<std::uint32_t>((r / n) << 16 | (g / n) << 8 | (b / n)) : 0);
        }
        return palette;
    }

    // The top five bits of each channel, red highest. 0xFF8040 gives 31, 16 and 8, so 31 × 1024 +
    // 16 × 32 + 8 = 32264. Alpha is ignored, and the result stays below 32768, the number of bins.
    static std::uint16_t Key(std::uint32_t c) {
        return static_cast<std::uint16_t>(((c >> 19) & 0x1F) << 10 | ((c >> 11) & 0x1F) << 5 | ((c >> 3) & 0x1F));
    }

private:
    // The pixels of one 15-bit colour: how many, and their channel sums.
    // A bin's pixels count as its mean colour.
    struct Bin {
        std::uint64_t count = 0, r = 0, g = 0, b = 0;
        double Sum(int ch) const { return static_cast<double>(ch == 0 ? r : ch == 1 ? g : b); }
        double Mean(int ch) const { return Sum(ch) / static_cast<double>(count); }
        // This is count times the squared mean: pixels of 16 and 18 give 34 × 17 = 578, where
        // their own squares add up to 580.
        double Sum2(int ch) const { return Sum(ch) * Mean(ch); }
    };
    // Sum of squared distances from the mean along one channel, as the sum of squares minus the
    // squared sum over n. One pixel at 10 and one at 20 give 500 - 900 / 2 = 50. The range must
    // not be empty.
    double Spread(const std::vector<std::uint16_t>& used, std::size_t begin, std::size_t end, int ch) const {
        double n = 0, sum = 0, sum2 = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const Bin& bin = bins_[used[i]];
            n += static_cast<double>(bin.count), sum += bin.Sum(ch), sum2 += bin.Sum2(ch);
        }
        return sum2 - sum * sum / n;
    }
    double Error(const std::vector<std::uint16_t>& used, std::size_t begin, std::size_t end) const {
        return Spread(used, begin, end, 0) + Spread(used, begin, end, 1) + Spread(used, begin, end, 2);
    }
    std::array<Bin, 32768> bins_{};
};

// A pixel that a transparent GIF leaves out: less than half covered.
bool Clear(std::uint32_t argb) {
    // Alpha 127 is left out, 128 stays.
    return (argb >> 24) < 128;
}

// libpng's way out of a failed write: keep its message, jump back.
void PngError(png_structp png, png_const_charp message) {
    // kept is the 256-byte message buffer that EncodePng registers; the cut at 255 leaves room for
    // the zero. The jump lands at the setjmp there, as libpng requires that this handler does not
    // return.
    auto* kept = static_cast<char*>(png_get_error_ptr(png));
    std::strncpy(kept, message, 255);
    kept[255] = '\0';
    png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    // The exception must not travel through libpng's C code, so it becomes a flag, and png_error,
    // which jumps away, is called only after the handler has ended.
    bool full = false;
    try {
        out->insert(out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        full = true;
    }
    if (full) png_error(png, "out of memory");
}

// A PNG of the picture, written by libpng straight from Cairo's pixels as
// 8-bit RGB, or RGBA (straight alpha) for a transparent one. Maps are large fields of a few flat colours, where
// rows without a filter compress best and zlib's level 4 gives a smaller
// file than level 6 with libpng's adaptive filters, in half the time;
// pictures with rasters (photographs) keep the adaptive filters.
std::vector<std::uint8_t> EncodePng(const std::uint8_t* pixels, int width, int height, int stride, bool photo,
                                    bool alpha) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width) * height / 4 + 1024);
    const int channels = alpha ? 4 : 3;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * channels);
    char message[256] = "";
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, PngError, PngWarning);
    if (png == nullptr) Fail("Cannot make a PNG writer");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        Fail("Cannot make a PNG writer");
    }
    // setjmp returns 0 the first time and another value when PngError jumps back here. The vectors
    // above exist before this point, so the jump passes over no destructor of theirs.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        Fail(std::string("Cannot write the PNG picture: ") + message);
    }
    png_set_write_fn(png, &out, PngWrite, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, photo ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
    png_set_compression_level(png, photo ? 6 : 4);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint8_t* o = row.data();
        for (int x = 0; x < width; ++x, o += channels) {
            const std::uint32_t c = in[x];
            o[0] = static_cast<std::uint8_t>(c >> 16);
            o[1] = static_cast<std::uint8_t>(c >> 8);
            o[2] = static_cast<std::uint8_t>(c);
            if (alpha) o[3] = static_cast<std::uint8_t>(c >> 24);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Cairo's premultiplied pixels with straight alpha, in rows of 4 × width bytes.
std::vector<std::uint32_t> Unpremultiplied(const std::uint8_t* pixels, int width, int height, int stride) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint32_t* o = out.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = in[x], a = c >> 24;
            // Alpha 0 has no colour to recover and would divide by zero; at 255 the stored
            // channels are already straight.
            if (a == 0 || a == 255) {
                o[x] = a == 0 ? 0 : c;
                continue;
            }
            // Adding a / 2 rounds to nearest: a stored 64 at alpha 128 gives (16320 + 64) / 128 =
            // 128. The limit of 255 catches a channel larger than its alpha.
            auto channel = [&](int shift) { return std::min<std::uint32_t>(255, (((c >> shift) & 0xFF) * 255 + a / 2) / a); };
            o[x] = a << 24 | channel(16) << 16 | channel(8) << 8 | channel(0);
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> EncodeRaster(CairoCanvas& canvas, automation::PictureFormat format, bool photo,
                                       const Region& region) {
    const int width = region.width, height = region.height;
    int stride = canvas.Stride();
    // The region's first pixel: with top 10, left 5 and a stride of 3200 that is byte 32020. The
    // region must lie within the canvas.
    const std::uint8_t* pixels =
        canvas.Pixels() + static_cast<std::ptrdiff_t>(region.top) * stride + static_cast<std::ptrdiff_t>(region.left) * 4;
    const bool alpha = canvas.Transparent();
    // Declared outside the block because pixels points into it until the file is made.
    std::vector<std::uint32_t> straight;
    if (alpha) {
        straight = Unpremultiplied(pixels, width, height, stride);
        pixels = reinterpret_cast<const std::uint8_t*>(straight.data());
        stride = width * 4;
    }
    if (format == automation::kPng) return EncodePng(pixels, width, height, stride, photo, alpha);
    GDALDatasetUniquePtr raster = MemoryRaster(width, height);
    if (format == automation::kGif) {
        const Palette palette = Quantize(pixels, width, height, stride, alpha);
        AddBand(*raster, palette.indices.data(), 1, width);
        GDALColorTable table;
        for (std::size_t i = 0; i < palette.colors.size(); ++i) {
            const std::uint32_t c = palette.colors[i];
            const GDALColorEntry entry{static_cast<short>((c >> 16) & 0xFF), static_cast<short>((c >> 8) & 0xFF),
                                       static_cast<short>(c & 0xFF),
                                       static_cast<short>(static_cast<int>(i) == palette.clearIndex ? 0 : 255)};
            table.SetColorEntry(static_cast<int>(i), &entry);
        }
        raster->GetRasterBand(1)->SetColorTable(&table);
        // GDAL's GIF writer marks the nodata index transparent.
        if (palette.clearIndex >= 0) raster->GetRasterBand(1)->SetNoDataValue(palette.clearIndex);
        return WriteFile(*raster, "GIF", "gif", {});
    }
    // Pixels are 0x00RRGGBB words: on a little-endian machine blue comes first.
    static_assert(std::endian::native == std::endian::little, "the byte order of Cairo pixels is assumed");
    // The order 2, 1, 0 makes red, green and blue GDAL bands 1, 2 and 3; stepping 4 bytes passes
    // over the fourth.
    for (int band : {2, 1, 0}) AddBand(*raster, pixels + band, 4, stride);
    switch (format) {
        case automation::kBmp:
            return WriteFile(*raster, "BMP", "bmp", {});
        case automation::kJpeg:
            return WriteFile(*raster, "JPEG", "jpg", {"QUALITY=90"});
        case automation::kPng:  // written above
        case automation::kGif:
        case automation::kEmf:
            break;  // made above, and by the metafile canvas
    }
    // A code added to the formats' table without an encoder here.
    throw std::runtime_error("No raster encoder for picture format " + std::to_string(format));
}

Palette Quantize(const std::uint8_t* pixels, int width, int height, int stride, bool clear) {
    Palette out;
    out.indices.resize(static_cast<std::size_t>(width) * height);
    // The last index is kept for the pixels left out.
    const std::size_t most = clear ? 255 : 256;
    if (clear) out.clearIndex = 255;
    // Few colours: an exact palette, found with a small open-addressed table.
    constexpr std::size_t kSlots = 1024;
    // keys is left unset: a slot's key is read only when its slotIndex is not -1.
    std::array<std::uint32_t, kSlots> keys;
    std::array<std::int16_t, kSlots> slotIndex;
    slotIndex.fill(-1);
    bool exact = true;
    for (int y = 0; y < height && exact; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint8_t* indices = out.indices.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            if (clear && Clear(row[x])) {
                indices[x] = 255;
                continue;
            }
            // Alpha is dropped, so a colour met with different coverage takes one entry.
            const std::uint32_t c = row[x] & 0xFFFFFF;
            // The product wraps to 32 bits and its top 10 give a slot from 0 to 1023. At most 256
            // of the 1024 slots fill, so the search below ends at the colour or at a free slot.
            std::size_t slot = (c * 2654435761u) >> 22;
            while (slotIndex[slot] >= 0 && keys[slot] != c) slot = (slot + 1) % kSlots;
            if (slotIndex[slot] < 0) {
                // One colour too many ends the exact try. Whatever indices were written are
                // replaced in the second pass.
                if (out.colors.size() == most) {
                    exact = false;
                    break;
                }
                keys[slot] = c;
                slotIndex[slot] = static_cast<std::int16_t>(out.colors.size());
                out.colors.push_back(c);
            }
            indices[x] = static_cast<std::uint8_t>(slotIndex[slot]);
        }
    }
    if (!exact) {
        PaletteCut cut(pixels, width, height, stride, clear);
        std::array<std::uint8_t, 32768> indexOfBin{};
        out.colors = cut.Cut(most, indexOfBin);
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
            std::uint8_t* indices = out.indices.data() + static_cast<std::size_t>(y) * width;
            // The same pixels were counted by the constructor with the same Key, so each bin
            // looked up here has an index.
            for (int x = 0; x < width; ++x)
                indices[x] = clear && Clear(row[x]) ? 255 : indexOfBin[PaletteCut::Key(row[x])];
        }
    }
    // The table is padded so that entry 255 exists, with fewer colours too.
    if (clear) out.colors.resize(256, 0);
    return out;
}

std::vector<std::uint8_t> Encode(const DisplayList& drawing, int width, int height, int dpiX, int dpiY,
                                 automation::PictureFormat format, Ground ground) {
    // Only the metafile uses the resolution; the raster path works in pixels alone.
    if (format == automation::kEmf) {
        EmfCanvas canvas(width, height, dpiX, dpiY, ground);
        drawing.Replay(canvas);
        return canvas.Finish();
    }
    // BMP and JPEG have no transparency: they are drawn on the colour.
    if (format != automation::kPng && format != automation::kGif) ground.transparent = false;
    CairoCanvas canvas(width, height, ground);
    drawing.Replay(canvas);
    return EncodeRaster(canvas, format, drawing.HasImages(), Region{0, 0, width, height});
}

}  // namespace orvex::engine
