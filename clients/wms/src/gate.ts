// A bound on work that asks the Orvex server: `maxActive` under way at once,
// `maxQueued` waiting, each wait `waitMs` at most (none without it); past
// those, the error that `busy` makes.
export class Gate {
  private active = 0;
  private readonly waiting: Array<() => void> = [];
  constructor(
    private readonly maxActive: number,
    private readonly maxQueued: number,
    private readonly busy: () => Error,
    private readonly waitMs?: number,
  ) {}

  get load() {
    return { active: this.active, waiting: this.waiting.length };
  }

  async run<T>(work: () => Promise<T>): Promise<T> {
    if (this.active >= this.maxActive) {
      if (this.waiting.length >= this.maxQueued) throw this.busy();
      await new Promise<void>((resolve, reject) => {
        let timer: NodeJS.Timeout | undefined;
        const wake = () => {
          clearTimeout(timer);
          resolve();
        };
        if (this.waitMs !== undefined)
          timer = setTimeout(() => {
            const at = this.waiting.indexOf(wake);
            if (at >= 0) this.waiting.splice(at, 1);
            reject(this.busy());
          }, this.waitMs);
        this.waiting.push(wake);
      });
    } else ++this.active;
    try {
      return await work();
    } finally {
      // The place goes to the next one waiting, or is given up.
      const next = this.waiting.shift();
      if (next) next();
      else --this.active;
    }
  }
}
