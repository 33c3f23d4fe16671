/*
 * Builds the process's one TLimits from the settings, field by field, on the first call of
 * Limits(), and hands out that same object from then on.
 */
#include "core/Limits.h"

#include "core/Settings.h"

namespace orvex {
namespace {

// Overwrites whatever the field held, so the value that counts is the one NumberSetting gives, not
// the initialiser in TLimits.
void Read(const char* name, std::size_t& value) {
    value = static_cast<std::size_t>(NumberSetting(name));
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
    Read("ORVEX_WARM_HEAP_MB", limits.warmHeapMb);
    return limits;
}

}  // namespace

const TLimits& Limits() {
    // A local static is initialised once even when several threads arrive together; changes to the
    // environment after that are not seen.
    static const TLimits limits = FromEnvironment();
    return limits;
}

}  // namespace orvex
