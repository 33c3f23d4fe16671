// The gateway's log: pino's JSON lines through a byte budget. A token
// bucket lets a burst through whole and then a steady rate of bytes a
// second; a record past it is left out and counted, and the count is
// written as one record of its own once there is room again.
import type { FastifyLoggerOptions } from 'fastify';

export interface LogBudget {
  burstBytes: number; // written at once after a quiet spell
  bytesPerSecond: number; // the rate after that
}

export const DEFAULT_LOG_BUDGET: LogBudget = { burstBytes: 32 * 1024, bytesPerSecond: 4 * 1024 };

// Where the lines go: a stream, or anything with write().
export interface LogSink {
  write(line: string): unknown;
}

const WARN = 40; // pino's level number of warn

export class BudgetedLog implements LogSink {
  private readonly burstBytes: number;
  private readonly bytesPerSecond: number;
  private tokens: number;
  private last: number;
  private omittedRecords = 0;
  private omittedBytes = 0;

  constructor(
    private readonly out: LogSink,
    budget: Partial<LogBudget> = {},
    private readonly now: () => number = () => performance.now(), // milliseconds
  ) {
    this.burstBytes = budget.burstBytes ?? DEFAULT_LOG_BUDGET.burstBytes;
    this.bytesPerSecond = budget.bytesPerSecond ?? DEFAULT_LOG_BUDGET.bytesPerSecond;
    for (const [name, value] of [['burstBytes', this.burstBytes], ['bytesPerSecond', this.bytesPerSecond]] as const)
      if (!Number.isInteger(value) || value < 1) throw new Error(`the log's ${name} must be a whole number above 0`);
    this.tokens = this.burstBytes;
    this.last = this.now();
  }

  write(line: string): void {
    const now = this.now();
    this.tokens = Math.min(this.burstBytes, this.tokens + ((now - this.last) * this.bytesPerSecond) / 1000);
    this.last = now;
    const size = Buffer.byteLength(line);
    const note = this.omittedRecords > 0 ? this.omissionNote() : '';
    const noteSize = Buffer.byteLength(note);
    if (size + noteSize > this.tokens) {
      ++this.omittedRecords;
      this.omittedBytes += size;
      return;
    }
    this.tokens -= size + noteSize;
    if (note) {
      this.omittedRecords = this.omittedBytes = 0;
      this.out.write(note);
    }
    this.out.write(line);
  }

  // The count of what was left out, as a record of the same shape as pino's.
  private omissionNote(): string {
    return (
      JSON.stringify({
        level: WARN,
        time: Date.now(),
        omittedRecords: this.omittedRecords,
        omittedBytes: this.omittedBytes,
        msg: `${this.omittedRecords} log records (${this.omittedBytes} bytes) were left out over the log's budget of ${this.burstBytes} bytes at once, ${this.bytesPerSecond} bytes a second`,
      }) + '\n'
    );
  }
}

// Fastify's logger options for the gateway: pino at `level`, its lines
// through the budget to `destination` (standard output).
export function gatewayLogger(
  options: { level?: string; budget?: Partial<LogBudget>; destination?: LogSink } = {},
): FastifyLoggerOptions & { level: string } {
  return { level: options.level ?? 'warn', stream: new BudgetedLog(options.destination ?? process.stdout, options.budget) };
}
