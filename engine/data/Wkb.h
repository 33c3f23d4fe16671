// Geometries in well-known binary (WKB), as a GeoPackage stores them after
// its header, read where they lie: no geometry objects are made, so drawing
// a hundred thousand features costs no allocation each. Every count is
// checked against the bytes that remain and nesting is bounded, so a
// hostile blob ends as malformed, never as a read past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/data/ObjectFinder.h"

namespace orvex::engine::wkb {

// Collections nest no deeper than this.
inline constexpr int kMaxNesting = 32;

// n vertices in place: easting X(i), northing Y(i).
class Coordinates {
public:
    Coordinates(const unsigned char* data, std::uint32_t count, int stride, bool swap)
        : data_(data), count_(count), stride_(stride), swap_(swap) {}
    std::uint32_t Count() const { return count_; }
    double X(std::uint32_t i) const { return Read(data_ + static_cast<std::size_t>(i) * stride_); }
    double Y(std::uint32_t i) const { return Read(data_ + static_cast<std::size_t>(i) * stride_ + 8); }

private:
    double Read(const unsigned char* at) const {
        unsigned char raw[8];
        std::memcpy(raw, at, 8);
        if (swap_)
            for (int k = 0; k < 4; ++k) std::swap(raw[k], raw[7 - k]);
        double value;
        std::memcpy(&value, raw, 8);
        return value;
    }
    const unsigned char* data_;
    std::uint32_t count_;
    int stride_;  // bytes per vertex: 16, 24 with z or m, 32 with both
    bool swap_;   // stored in the other byte order than the machine's
};

// A polygon's rings in place, its outer ring first: read one after the
// other, so a polygon of a million rings takes no memory of its own.
class Rings {
public:
    Rings(const unsigned char* data, std::uint32_t count, int stride, bool swap)
        : data_(data), count_(count), stride_(stride), swap_(swap) {}
    class Iterator {
    public:
        Iterator(const Rings& rings, const unsigned char* at, std::uint32_t left) : rings_(&rings), at_(at), left_(left) {}
        Coordinates operator*() const { return Coordinates(at_ + 4, Count(), rings_->stride_, rings_->swap_); }
        Iterator& operator++() {
            at_ += 4 + static_cast<std::size_t>(Count()) * rings_->stride_;
            --left_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return left_ != other.left_; }

    private:
        std::uint32_t Count() const {
            unsigned char raw[4];
            std::memcpy(raw, at_, 4);
            if (rings_->swap_) std::swap(raw[0], raw[3]), std::swap(raw[1], raw[2]);
            std::uint32_t n;
            std::memcpy(&n, raw, 4);
            return n;
        }
        const Rings* rings_;
        const unsigned char* at_;
        std::uint32_t left_;
    };
    Iterator begin() const { return Iterator(*this, data_, count_); }
    Iterator end() const { return Iterator(*this, nullptr, 0); }
    bool empty() const { return count_ == 0; }
    Coordinates front() const { return *begin(); }

private:
    const unsigned char* data_;  // the first ring's vertex count
    std::uint32_t count_;
    int stride_;
    bool swap_;
};

enum class Result {
    kDone,
    kMalformed,  // cut short, a count larger than the bytes, too deep, an unknown type
    kCurved,     // holds arcs or surfaces of other kinds, which this reader leaves to others
};

// Walks the geometry, calling visit.Point(x, y) for each point (NaN
// coordinates: an empty point), visit.Line(coordinates) for each line and
// visit.Polygon(rings) for each polygon. Nothing is
// visited unless the whole geometry is well formed and linear.
template <typename Visitor>
Result Walk(std::string_view bytes, Visitor& visit);

// The WKB inside a GeoPackage geometry blob; empty for an empty geometry;
// false when the blob is no standard GeoPackage geometry.
inline bool GeoPackageWkb(std::string_view blob, std::string_view& wkb) {
    if (blob.size() < 8 || blob[0] != 'G' || blob[1] != 'P') return false;
    const auto flags = static_cast<unsigned char>(blob[3]);
    if ((flags & 0x20) != 0) return false;  // an extended geometry, not WKB
    static constexpr std::size_t kEnvelopeBytes[] = {0, 32, 48, 48, 64};
    const int contents = (flags >> 1) & 7;
    if (contents > 4) return false;
    const std::size_t start = 8 + kEnvelopeBytes[contents];
    if (blob.size() < start) return false;
    wkb = (flags & 0x10) != 0 ? std::string_view() : blob.substr(start);
    return true;
}

namespace detail {

class Cursor {
public:
    explicit Cursor(std::string_view bytes)
        : at_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(at_ + bytes.size()) {}
    std::size_t Left() const { return static_cast<std::size_t>(end_ - at_); }
    const unsigned char* At() const { return at_; }
    bool Byte(unsigned char& out) {
        if (Left() < 1) return false;
        out = *at_++;
        return true;
    }
    bool Word(bool swap, std::uint32_t& out) {
        if (Left() < 4) return false;
        unsigned char raw[4];
        std::memcpy(raw, at_, 4);
        if (swap) std::swap(raw[0], raw[3]), std::swap(raw[1], raw[2]);
        std::memcpy(&out, raw, 4);
        at_ += 4;
        return true;
    }
    // n vertices of stride bytes, checked against what is left.
    bool Vertices(std::uint32_t n, int stride, const unsigned char*& data) {
        if (static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(stride) > Left()) return false;
        data = at_;
        at_ += static_cast<std::size_t>(n) * stride;
        return true;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
};

// One geometry of the walk. First pass (visit == nullptr) only checks; the
// second visits, knowing every count holds.
template <typename Visitor>
Result Geometry(Cursor& in, Visitor* visit, int depth) {
    if (depth > kMaxNesting) return Result::kMalformed;
    unsigned char order = 0;
    std::uint32_t code = 0;
    if (!in.Byte(order) || order > 1) return Result::kMalformed;
    const bool swap = (order == 1) != (std::endian::native == std::endian::little);
    if (!in.Word(swap, code)) return Result::kMalformed;
    // ISO codes add 1000 for z, 2000 for m, 3000 for both; the older
    // extended form sets the high bits instead.
    bool z = (code & 0x80000000u) != 0, m = (code & 0x40000000u) != 0;
    code &= 0x0FFFFFFFu;
    const std::uint32_t iso = code / 1000;
    if (iso > 3) return Result::kMalformed;
    z = z || iso == 1 || iso == 3;
    m = m || iso == 2 || iso == 3;
    const std::uint32_t type = code % 1000;
    const int stride = 16 + (z ? 8 : 0) + (m ? 8 : 0);
    switch (type) {
        case 1: {
            const unsigned char* data = nullptr;
            if (!in.Vertices(1, stride, data)) return Result::kMalformed;
            if (visit) {
                const Coordinates c(data, 1, stride, swap);
                visit->Point(c.X(0), c.Y(0));
            }
            return Result::kDone;
        }
        case 2: {
            std::uint32_t n = 0;
            const unsigned char* data = nullptr;
            if (!in.Word(swap, n) || !in.Vertices(n, stride, data)) return Result::kMalformed;
            if (visit) visit->Line(Coordinates(data, n, stride, swap));
            return Result::kDone;
        }
        case 3: {
            std::uint32_t count = 0;
            if (!in.Word(swap, count) || count > in.Left() / 4) return Result::kMalformed;
            const unsigned char* first = in.At();
            for (std::uint32_t r = 0; r < count; ++r) {
                std::uint32_t n = 0;
                const unsigned char* data = nullptr;
                if (!in.Word(swap, n) || !in.Vertices(n, stride, data)) return Result::kMalformed;
            }
            if (visit) visit->Polygon(Rings(first, count, stride, swap));
            return Result::kDone;
        }
        case 4:
        case 5:
        case 6:
        case 7: {
            std::uint32_t count = 0;
            // Each member takes five bytes at least.
            if (!in.Word(swap, count) || count > in.Left() / 5) return Result::kMalformed;
            for (std::uint32_t i = 0; i < count; ++i)
                if (const Result r = Geometry(in, visit, depth + 1); r != Result::kDone) return r;
            return Result::kDone;
        }
        default:
            // Arcs, curved areas, surfaces, triangles.
            return type >= 8 && type <= 17 ? Result::kCurved : Result::kMalformed;
    }
}

}  // namespace detail

// Checks the geometry without visiting it.
inline Result Check(std::string_view bytes) {
    struct None {
        void Point(double, double) {}
        void Line(const Coordinates&) {}
        void Polygon(const Rings&) {}
    };
    detail::Cursor check(bytes);
    return detail::Geometry<None>(check, nullptr, 0);
}

// Visits a geometry that Check found well formed and linear.
template <typename Visitor>
void Visit(std::string_view bytes, Visitor& visit) {
    detail::Cursor in(bytes);
    detail::Geometry(in, &visit, 0);
}

template <typename Visitor>
Result Walk(std::string_view bytes, Visitor& visit) {
    const Result r = Check(bytes);
    if (r == Result::kDone) Visit(bytes, visit);
    return r;
}

// Whether a well-formed linear geometry meets the box (edges and corners
// count), as a spatial filter of that box decides: the box around the
// geometry first (around, when known), then its lines and areas themselves.
bool MeetsBox(std::string_view wkb, const Envelope* around, const Envelope& box);

}  // namespace orvex::engine::wkb
