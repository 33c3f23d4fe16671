export { GatewayOptions, PICTURE_LIMITS, WmsException, exceptionReport, htmlToText, mercatorBox, wmsGateway } from './gateway.js';
export { DEFAULT_SETTINGS, DatabaseSettings, GatewaySettings, makeSettings, readSettings } from './settings.js';
export { BudgetedLog, DEFAULT_LOG_BUDGET, LogBudget, LogSink, gatewayLogger } from './log.js';
