// Bounds on what one client may make the server hold or do. Each is a
// setting (core/Settings.h), read once from the environment (systemd's
// Environment= for the service) at the first call; the defaults here are
// the settings' own.
#pragma once

#include <cstddef>

namespace orvex {

struct TLimits {
    // ORVEX_MAX_REQUEST_BYTES: escaped bytes of one request.
    std::size_t requestBytes = 4u << 20;
    // ORVEX_MAX_REQUEST_ELEMENTS, ORVEX_MAX_REQUEST_ATTRIBUTES: of one request.
    std::size_t requestElements = 20000;
    std::size_t requestAttributes = 100000;
    // ORVEX_MAX_FILTER_WORDS: different words in a search filter.
    std::size_t filterWords = 32;
    // ORVEX_MAX_OBJECT_IDS: identifiers in one ObjectIDs.
    std::size_t objectIds = 1000;
    // ORVEX_MAX_CONNECTIONS: connections served at once; more are refused.
    std::size_t connections = 512;
    // ORVEX_MAX_PENDING_BYTES: bytes of requests being read or waiting for
    // their replies to be written, over all connections; a connection that
    // would pass it is dropped.
    std::size_t pendingBytes = 64u << 20;
    // ORVEX_MAX_LOGGED_REQUEST_BYTES: how much of a failed request the log keeps.
    std::size_t loggedRequestBytes = 2048;
    // ORVEX_READ_TIMEOUT_S: seconds in which a request, once its first byte
    // has come, must arrive whole, and in which a reply must be taken whole.
    std::size_t readTimeoutS = 30;
    // ORVEX_IDLE_TIMEOUT_S: seconds a connection may wait for its next
    // request before the server closes it.
    std::size_t idleTimeoutS = 300;
    // ORVEX_LOG_BURST_BYTES, ORVEX_LOG_BYTES_PER_S: the bytes of failed
    // requests' records that the log takes in a row, and then in each second
    // (the budget fills again at that rate); the rest are counted in one line.
    std::size_t logBurstBytes = 512u << 10;
    std::size_t logBytesPerS = 64u << 10;
    // ORVEX_RENDER_TIMEOUT_S: seconds in which a picture must be drawn and
    // encoded; past it the picture fails.
    std::size_t renderTimeoutS = 30;
    // ORVEX_MAX_DRAWING_BYTES: bytes of what one picture's drawing holds
    // until it is encoded: its shapes' points and its rasters' pixels.
    std::size_t drawingBytes = 128u << 20;
    // ORVEX_MAX_DRAWING_ROWS: the drawing's cost to the rasteriser: over
    // every edge drawn, the pixel rows it crosses, and for a pen its width
    // besides (its joins, caps and dashes).
    std::size_t drawingRows = 1000000;
    // ORVEX_MAX_RASTER_SAMPLES: raster samples (pixels times bands) that one
    // picture may read, from the overview that GDAL reads.
    std::size_t rasterSamples = 100000000;
    // ORVEX_WARM_HEAP_MB: megabytes of heap that the map engine sets aside
    // for a thread's first picture when the thread opens a database; 0 for
    // none (which this one setting takes), at most kMaxWarmHeapMb.
    std::size_t warmHeapMb = 48;
    static constexpr std::size_t kMaxWarmHeapMb = 56;
};

// The process's limits, read from the environment at the first call.
const TLimits& Limits();

}  // namespace orvex
