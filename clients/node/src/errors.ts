// What can go wrong when asking the server, each with its own class and code.
export type OrvexErrorCode = 'REQUEST_FAILED' | 'CONNECTION_CLOSED' | 'CONNECT_FAILED' | 'TIMEOUT' | 'BAD_REPLY' | 'CLIENT_CLOSED';

export class OrvexError extends Error {
  constructor(
    readonly code: OrvexErrorCode,
    message: string,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.name = 'OrvexError';
  }
}

// The server answered with an empty reply (or "ERROR: ..."): it could not
// carry out the request; its log says why.
export class RequestFailedError extends OrvexError {
  constructor(message = 'the request failed (empty reply); the server log says why') {
    super('REQUEST_FAILED', message);
    this.name = 'RequestFailedError';
  }
}

// The connection closed before the whole reply came.
export class ConnectionClosedError extends OrvexError {
  constructor(message = 'the server closed the connection before replying') {
    super('CONNECTION_CLOSED', message);
    this.name = 'ConnectionClosedError';
  }
}

// No connection could be made (the server is down, the address is wrong).
export class ConnectFailedError extends OrvexError {
  constructor(address: string, cause: unknown) {
    super('CONNECT_FAILED', `cannot connect to the Orvex server at ${address}: ${(cause as Error)?.message ?? cause}`, { cause });
    this.name = 'ConnectFailedError';
  }
}

// No whole reply came within the time-out.
export class TimeoutError extends OrvexError {
  constructor(ms: number) {
    super('TIMEOUT', `no reply from the server within ${ms} ms`);
    this.name = 'TimeoutError';
  }
}
