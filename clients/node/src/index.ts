export { OrvexClient } from './client.js';
export type {
  DbConfiguration,
  DbExtent,
  FoundObject,
  ImageFormat,
  ImageRequest,
  MapLayer,
  OrvexClientOptions,
  SearchQuery,
  SearchResult,
  SemDataQuery,
} from './client.js';
export { ConnectFailedError, ConnectionClosedError, OrvexError, RequestFailedError, TimeoutError } from './errors.js';
export type { OrvexErrorCode } from './errors.js';
export { element, parseXml, writeXml } from './xml.js';
export type { XmlElement } from './xml.js';
