// One TCP connection to the server, asking one request at a time.
import net from 'node:net';

import { ConnectFailedError, ConnectionClosedError, OrvexError, TimeoutError } from './errors.js';
import { ReplyReader, frameRequest } from './wire.js';

export interface ConnectionOptions {
  host: string;
  port: number;
  connectTimeoutMs: number;
  maxReplyBytes: number;
}

export class Connection {
  private readonly socket: net.Socket;
  private readonly ready: Promise<void>;
  private reader: ReplyReader;
  private waiting?: { resolve: (reply: string) => void; reject: (error: Error) => void };
  private closed = false;
  // Whether a request was ever answered on it: a connection that served
  // before may have been closed by the server while it was idle.
  used = false;

  constructor(options: ConnectionOptions) {
    this.reader = new ReplyReader(options.maxReplyBytes);
    this.socket = net.connect({ host: options.host, port: options.port, noDelay: true });
    const address = `${options.host}:${options.port}`;
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.socket.destroy();
        reject(new ConnectFailedError(address, new Error(`no answer within ${options.connectTimeoutMs} ms`)));
      }, options.connectTimeoutMs);
      this.socket.once('connect', () => {
        clearTimeout(timer);
        resolve();
      });
      this.socket.once('error', (error) => {
        clearTimeout(timer);
        reject(new ConnectFailedError(address, error));
      });
    });
    this.ready.catch(() => undefined); // handled by whoever asks
    this.socket.on('data', (chunk: Buffer) => this.onData(chunk));
    this.socket.on('error', () => undefined); // 'close' follows and says it
    this.socket.on('close', () => {
      this.closed = true;
      this.fail(new ConnectionClosedError());
    });
  }

  get isOpen(): boolean {
    return !this.closed && !this.socket.destroyed;
  }

  // Sends the request text and gives the reply text ('' for an empty reply).
  async ask(request: string, timeoutMs: number): Promise<string> {
    await this.ready;
    if (!this.isOpen) throw new ConnectionClosedError();
    if (this.waiting) throw new Error('a connection asks one request at a time');
    const reply = new Promise<string>((resolve, reject) => {
      this.waiting = { resolve, reject };
    });
    const timer = setTimeout(() => {
      // A late reply would belong to no one: the connection goes.
      this.fail(new TimeoutError(timeoutMs));
      this.socket.destroy();
    }, timeoutMs);
    this.socket.ref();
    this.socket.write(frameRequest(request));
    try {
      const text = await reply;
      this.used = true;
      return text;
    } finally {
      clearTimeout(timer);
      // An idle connection keeps no program alive.
      this.socket.unref();
    }
  }

  // Says goodbye ("QUIT") and closes.
  close(): void {
    if (!this.isOpen) return;
    this.socket.end(frameRequest('QUIT'));
    this.socket.setTimeout(1000, () => this.socket.destroy());
  }

  destroy(): void {
    this.socket.destroy();
  }

  private onData(chunk: Buffer): void {
    if (!this.waiting) {
      this.fail(new OrvexError('BAD_REPLY', 'the server sent bytes without a request'));
      this.socket.destroy();
      return;
    }
    let reply: string | undefined;
    try {
      reply = this.reader.push(chunk);
    } catch (error) {
      this.fail(new OrvexError('BAD_REPLY', (error as Error).message));
      this.socket.destroy();
      return;
    }
    if (reply === undefined) return;
    const { resolve } = this.waiting;
    this.waiting = undefined;
    resolve(reply);
  }

  private fail(error: Error): void {
    const waiting = this.waiting;
    this.waiting = undefined;
    waiting?.reject(error);
  }
}
