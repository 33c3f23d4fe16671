// The door between the web application and the Orvex server. The server
// carries out one request at a time, so whatever the browsers ask beyond
// that waits; it waits here, where it is bounded and can be dropped:
// - at most `concurrency` requests are on their way to the server at once;
// - at most `maxQueued` wait for a place; one more is refused at once;
// - none waits longer than `maxWaitMs`;
// - one whose browser has gone (its signal aborted) leaves the queue and is
//   never sent.
export interface GateOptions {
  concurrency: number;
  maxQueued: number;
  maxWaitMs: number;
}

export const DEFAULT_GATE: GateOptions = {
  // One request at the server and one on its way, so that the server never
  // idles between requests while every other one still waits here.
  concurrency: 2,
  maxQueued: 32,
  maxWaitMs: 10000,
};

// The request was not sent: the queue was full or the wait too long.
export class GateBusyError extends Error {
  constructor(readonly reason: 'full' | 'timeout') {
    super(reason === 'full' ? 'too many requests are waiting for the map server' : 'waited too long for the map server');
  }
}

// The request was not sent: whoever asked has gone.
export class GateGoneError extends Error {
  constructor() {
    super('the browser has gone');
  }
}

interface Waiter {
  admit: () => void;
}

export class Gate {
  private running = 0;
  private readonly waiting: Waiter[] = []; // first come, first admitted
  private readonly options: GateOptions;

  constructor(options: Partial<GateOptions> = {}) {
    this.options = { ...DEFAULT_GATE, ...options };
    for (const [name, value] of Object.entries(this.options))
      if (!Number.isInteger(value) || value < (name === 'concurrency' ? 1 : 0))
        throw new TypeError(`${name} must be a whole number of at least ${name === 'concurrency' ? 1 : 0}`);
  }

  // How many requests are at the server and how many wait.
  get load(): { running: number; waiting: number } {
    return { running: this.running, waiting: this.waiting.length };
  }

  // Runs work once a place is free, unless signal aborts first. Fails with
  // GateBusyError or GateGoneError without running it.
  async run<T>(signal: AbortSignal, work: () => Promise<T>): Promise<T> {
    if (signal.aborted) throw new GateGoneError();
    if (this.running < this.options.concurrency) ++this.running;
    else await this.place(signal);
    try {
      // Gone while the place was being handed over: the place goes on.
      if (signal.aborted) throw new GateGoneError();
      return await work();
    } finally {
      this.release();
    }
  }

  private place(signal: AbortSignal): Promise<void> {
    if (this.waiting.length >= this.options.maxQueued) return Promise.reject(new GateBusyError('full'));
    return new Promise<void>((resolve, reject) => {
      const leave = (error: Error) => {
        const at = this.waiting.indexOf(waiter);
        if (at >= 0) this.waiting.splice(at, 1);
        done();
        reject(error);
      };
      const onAbort = () => leave(new GateGoneError());
      const timer = setTimeout(() => leave(new GateBusyError('timeout')), this.options.maxWaitMs);
      const done = () => {
        clearTimeout(timer);
        signal.removeEventListener('abort', onAbort);
      };
      // The place of the request that ends passes to this one directly.
      const waiter: Waiter = {
        admit: () => {
          done();
          resolve();
        },
      };
      signal.addEventListener('abort', onAbort, { once: true });
      this.waiting.push(waiter);
    });
  }

  private release(): void {
    const next = this.waiting.shift();
    if (next) next.admit();
    else --this.running;
  }
}
