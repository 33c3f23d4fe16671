export { GatewayOptions, PICTURE_LIMITS, WmsException, exceptionReport, htmlToText, mercatorBox, wmsGateway } from './gateway.js';
export { DEFAULT_SETTINGS, DatabaseSettings, GatewaySettings, makeSettings, readSettings } from './settings.js';
export { BudgetedLog, DEFAULT_LOG_BUDGET, LogBudget, LogSink, gatewayLogger } from './log.js';
export { TileServiceOptions, tileService } from './tiles.js';
export { CachedTile, CacheStats, TileCache } from './tilecache.js';
export { DbTiles, Tile, TileError, TileLayer, TileSource } from './tilesource.js';
export { DEFAULT_TILE_SETTINGS, TileSettings, makeTileSettings } from './tilesettings.js';
export { Box, TILE_SIZE, fittingZoom, mercatorOf, resolution, tileBounds, tileRange } from './tilegrid.js';
