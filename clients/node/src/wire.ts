// The wire: a request or reply is windows-1251 text, with "%" and the bytes
// below 0x20 written as %XX, cut into lines of at most 1000 bytes ending in
// CR LF, and closed by an empty line.
import iconv from 'iconv-lite';

const LINE_LENGTH = 1000;
const HEX = '0123456789ABCDEF';

// Characters that windows-1251 lacks become "?".
export function encodeCp1251(text: string): Buffer {
  return iconv.encode(text, 'win1251');
}

export function decodeCp1251(bytes: Buffer): string {
  return iconv.decode(bytes, 'win1251');
}

function needsEscape(byte: number): boolean {
  return byte === 0x25 || byte < 0x20;
}

// The escaped text of the bytes.
export function escapeBytes(bytes: Buffer): string {
  let out = '';
  let start = 0;
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes[i];
    if (!needsEscape(b)) continue;
    out += bytes.toString('latin1', start, i) + '%' + HEX[b >> 4] + HEX[b & 15];
    start = i + 1;
  }
  return out + bytes.toString('latin1', start);
}

function hexValue(code: number): number {
  if (code >= 0x30 && code <= 0x39) return code - 0x30;
  if (code >= 0x41 && code <= 0x46) return code - 0x41 + 10;
  if (code >= 0x61 && code <= 0x66) return code - 0x61 + 10;
  return -1;
}

// The bytes that escaped text stands for; fails on a broken escape.
export function unescapeBytes(escaped: Buffer): Buffer {
  if (!escaped.includes(0x25)) return escaped;
  const out = Buffer.allocUnsafe(escaped.length);
  let n = 0;
  for (let i = 0; i < escaped.length; ) {
    if (escaped[i] !== 0x25) {
      out[n++] = escaped[i++];
      continue;
    }
    const high = i + 1 < escaped.length ? hexValue(escaped[i + 1]) : -1;
    const low = i + 2 < escaped.length ? hexValue(escaped[i + 2]) : -1;
    if (high < 0 || low < 0) throw new Error(`broken escape at byte ${i + 1} of the reply`);
    out[n++] = high * 16 + low;
    i += 3;
  }
  return out.subarray(0, n);
}

// The frame of a request text: escaped, cut into lines, closed by an empty
// line. A line never ends inside an escape.
export function frameRequest(text: string): Buffer {
  const escaped = escapeBytes(encodeCp1251(text));
  const lines: string[] = [];
  for (let start = 0; start < escaped.length; ) {
    let end = Math.min(start + LINE_LENGTH, escaped.length);
    if (end < escaped.length) {
      const percent = escaped.lastIndexOf('%', end - 1);
      if (percent >= end - 2 && percent >= start) end = percent;
    }
    lines.push(escaped.slice(start, end));
    start = end;
  }
  return Buffer.from(lines.map((line) => line + '\r\n').join('') + '\r\n', 'latin1');
}

// Reads reply frames from the bytes of a connection as they come.
export class ReplyReader {
  private pending: Buffer[] = [];
  private pendingBytes = 0;
  private lines: Buffer[] = [];
  private lineBytes = 0;

  constructor(private readonly maxBytes: number) {}

  // Takes bytes; gives the reply's text when its frame is complete, else
  // undefined. Fails when the reply grows past maxBytes.
  push(chunk: Buffer): string | undefined {
    let from = 0;
    for (;;) {
      const newline = chunk.indexOf(0x0a, from);
      if (newline < 0) {
        this.keep(chunk.subarray(from));
        return undefined;
      }
      let line = this.pendingBytes ? Buffer.concat([...this.pending, chunk.subarray(from, newline)]) : chunk.subarray(from, newline);
      this.pending = [];
      this.pendingBytes = 0;
      from = newline + 1;
      if (line.length > 0 && line[line.length - 1] === 0x0d) line = line.subarray(0, line.length - 1);
      if (line.length === 0) {
        if (from !== chunk.length) throw new Error('the server sent bytes after its reply');
        const escaped = Buffer.concat(this.lines);
        this.lines = [];
        this.lineBytes = 0;
        return decodeCp1251(unescapeBytes(escaped));
      }
      this.lineBytes += line.length;
      if (this.lineBytes > this.maxBytes) throw new Error(`the reply is longer than ${this.maxBytes} bytes`);
      this.lines.push(Buffer.from(line));
    }
  }

  private keep(part: Buffer): void {
    if (part.length === 0) return;
    this.pendingBytes += part.length;
    if (this.lineBytes + this.pendingBytes > this.maxBytes) throw new Error(`the reply is longer than ${this.maxBytes} bytes`);
    this.pending.push(Buffer.from(part));
  }
}
