#include "core/Limits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace orvex {
namespace {

void Read(const char* name, std::size_t& value, bool zeroAllowed = false) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    const std::string_view s(text);
    std::size_t parsed = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && end == s.data() + s.size() && (parsed > 0 || zeroAllowed)) value = parsed;
}

TLimits FromEnvironment() {
    TLimits limits;
    Read("ORVEX_MAX_REQUEST_BYTES", limits.requestBytes);
    Read("ORVEX_MAX_REQUEST_ELEMENTS", limits.requestElements);
    Read("ORVEX_MAX_REQUEST_ATTRIBUTES", limits.requestAttributes);
    Read("ORVEX_MAX_FILTER_WORDS", limits.filterWords);
    Read("ORVEX_MAX_OBJECT_IDS", limits.objectIds);
    Read("ORVEX_MAX_CONNECTIONS", limits.connections);
    Read("ORVEX_MAX_PENDING_BYTES", limits.pendingBytes);
    Read("ORVEX_MAX_LOGGED_REQUEST_BYTES", limits.loggedRequestBytes);
    Read("ORVEX_READ_TIMEOUT_S", limits.readTimeoutS);
    Read("ORVEX_IDLE_TIMEOUT_S", limits.idleTimeoutS);
    Read("ORVEX_LOG_BURST_BYTES", limits.logBurstBytes);
    Read("ORVEX_LOG_BYTES_PER_S", limits.logBytesPerS);
    Read("ORVEX_RENDER_TIMEOUT_S", limits.renderTimeoutS);
    Read("ORVEX_MAX_DRAWING_BYTES", limits.drawingBytes);
    Read("ORVEX_MAX_DRAWING_ROWS", limits.drawingRows);
    Read("ORVEX_MAX_RASTER_SAMPLES", limits.rasterSamples);
    Read("ORVEX_WARM_HEAP_MB", limits.warmHeapMb, true);
    return limits;
}

}  // namespace

const TLimits& Limits() {
    static const TLimits limits = FromEnvironment();
    return limits;
}

}  // namespace orvex
