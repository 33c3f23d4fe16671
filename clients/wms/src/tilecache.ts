// Tiles kept on disk as plain XYZ trees, one per layer and version:
//
//   DIR/LAYER/VERSION/Z/X/Y.png
//
// which GDAL (its WMS driver's TMS or XYZ minidriver on a file:// URL) and
// QGIS (an XYZ layer on file:///DIR/LAYER/VERSION/{z}/{x}/{y}.png) read as
// they are; DIR/LAYER/current links to the version the gateway last saw.
// A new version is a new tree, so tiles of data that changed are never
// served again; the old tree goes when its tiles are the least lately used.
//
// Several gateways may share the folder. A tile is written under a name of
// its own and renamed into place, so nobody reads half a file. Each file's
// modification time is when it was drawn (Last-Modified) and its access
// time when it was last served (set by the gateway itself, whatever the
// mount's atime option), which orders eviction across processes. A gateway
// keeps an index of the files, reads the folder again every `rescanMs` to
// learn what the others added or removed, and removes the least lately
// used files once the total is above `maxBytes`, down to nine tenths of it.
// A meta-tile being drawn is claimed by a lock file beside its zoom's
// folder, so that gateways sharing the cache draw it once.
import fs from 'node:fs';
import path from 'node:path';

// What a file takes on disk: whole blocks of this size.
const BLOCK = 4096;
// How stale a served file's access time may be before it is set again.
const TOUCH_EVERY_MS = 60000;
// Temporary files older than this were left by a gateway that stopped.
const TEMP_MAX_AGE_MS = 10 * 60000;

// Names that may stand in a path: what the tile service checks its layer
// identifiers and versions against before they get here.
const SEGMENT = /^[A-Za-z0-9_][A-Za-z0-9_.~-]{0,127}$/;

interface Entry {
  bytes: number;
  used: number; // when last served or written (ms)
  touched: number; // when the file's access time was last set (ms)
}

export interface CachedTile {
  data: Buffer;
  modified: Date;
}

export interface CacheStats {
  files: number;
  bytes: number;
  evictedFiles: number;
}

export interface CacheLog {
  warn(fields: object, message: string): void;
}

const onDisk = (size: number) => Math.max(BLOCK, Math.ceil(size / BLOCK) * BLOCK);

function checkSegment(value: string, what: string): void {
  if (!SEGMENT.test(value) || value === '.' || value === '..') throw new Error(`"${value}" cannot name a cache ${what}`);
}

export class TileCache {
  private index = new Map<string, Entry>(); // relative path -> entry, least lately used first
  private total = 0;
  private evicted = 0;
  private evicting = false;
  private scanning: Promise<void> | undefined;
  private timer: NodeJS.Timeout | undefined;
  private readonly madeDirs = new Set<string>();
  private serial = 0;

  constructor(
    readonly dir: string,
    readonly maxBytes: number,
    private readonly rescanMs: number,
    private readonly log: CacheLog = { warn: () => {} },
  ) {}

  // Reads the folder (made if need be) and keeps reading it every rescanMs.
  async open(): Promise<void> {
    await fs.promises.mkdir(this.dir, { recursive: true });
    await this.rescan();
    this.timer = setInterval(() => void this.rescan(), this.rescanMs);
    this.timer.unref();
  }

  close(): void {
    clearInterval(this.timer);
  }

  get stats(): CacheStats {
    return { files: this.index.size, bytes: this.total, evictedFiles: this.evicted };
  }

  private relative(layer: string, version: string, z: number, x: number, y: number): string {
    checkSegment(layer, 'layer');
    checkSegment(version, 'version');
    for (const n of [z, x, y]) if (!Number.isSafeInteger(n) || n < 0) throw new Error('tile numbers must be whole numbers');
    return `${layer}/${version}/${z}/${x}/${y}.png`;
  }

  // The tile, if it is kept.
  async get(layer: string, version: string, z: number, x: number, y: number): Promise<CachedTile | undefined> {
    const rel = this.relative(layer, version, z, x, y);
    const file = path.join(this.dir, rel);
    let handle: fs.promises.FileHandle;
    try {
      handle = await fs.promises.open(file, 'r');
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code === 'ENOENT' || (error as NodeJS.ErrnoException).code === 'ENOTDIR') {
        this.forget(rel);
        return undefined;
      }
      throw error;
    }
    try {
      const stat = await handle.stat();
      const data = await handle.readFile();
      const now = Date.now();
      let entry = this.index.get(rel);
      if (entry) this.index.delete(rel);
      else {
        entry = { bytes: onDisk(stat.size), used: now, touched: stat.atimeMs };
        this.total += entry.bytes;
      }
      entry.used = now;
      this.index.set(rel, entry);
      // The file's access time says it was served, for the other gateways
      // and for this one after a restart; a minute's precision is enough.
      if (now - entry.touched > TOUCH_EVERY_MS) {
        entry.touched = now;
        void fs.promises.utimes(file, new Date(now), stat.mtime).catch(() => {});
      }
      return { data, modified: stat.mtime };
    } finally {
      await handle.close();
    }
  }

  // Whether the tile is kept, without reading it.
  async has(layer: string, version: string, z: number, x: number, y: number): Promise<boolean> {
    const rel = this.relative(layer, version, z, x, y);
    try {
      await fs.promises.access(path.join(this.dir, rel));
      return true;
    } catch {
      return false;
    }
  }

  // Keeps a tile: written under a temporary name and renamed into place.
  async put(layer: string, version: string, z: number, x: number, y: number, data: Buffer): Promise<Date> {
    const rel = this.relative(layer, version, z, x, y);
    const file = path.join(this.dir, rel);
    const folder = path.dirname(file);
    if (!this.madeDirs.has(folder)) {
      await fs.promises.mkdir(folder, { recursive: true });
      if (this.madeDirs.size > 10000) this.madeDirs.clear();
      this.madeDirs.add(folder);
    }
    const temp = path.join(folder, `.${y}.png.${process.pid}.${++this.serial}.tmp`);
    try {
      await fs.promises.writeFile(temp, data);
      await fs.promises.rename(temp, file);
    } catch (error) {
      await fs.promises.rm(temp, { force: true }).catch(() => {});
      // The folder was removed under us (by another gateway's eviction): once more.
      if ((error as NodeJS.ErrnoException).code === 'ENOENT' && this.madeDirs.delete(folder)) return this.put(layer, version, z, x, y, data);
      throw error;
    }
    const now = Date.now();
    this.forget(rel);
    const entry = { bytes: onDisk(data.length), used: now, touched: now };
    this.index.set(rel, entry);
    this.total += entry.bytes;
    if (this.total > this.maxBytes) void this.evict();
    return new Date(now);
  }

  // Points DIR/LAYER/current at a version: a link made aside and renamed
  // over the old one.
  async setCurrent(layer: string, version: string): Promise<void> {
    checkSegment(layer, 'layer');
    checkSegment(version, 'version');
    const folder = path.join(this.dir, layer);
    await fs.promises.mkdir(folder, { recursive: true });
    const link = path.join(folder, 'current');
    const current = await fs.promises.readlink(link).catch(() => undefined);
    if (current === version) return;
    const temp = path.join(folder, `.current.${process.pid}.${++this.serial}.tmp`);
    try {
      await fs.promises.symlink(version, temp);
      await fs.promises.rename(temp, link);
    } catch (error) {
      await fs.promises.rm(temp, { force: true }).catch(() => {});
      this.log.warn({ layer, err: (error as Error).message }, 'The cache could not link the current version');
    }
  }

  // Claims the drawing of a meta-tile for this process: false when another
  // holds it (made less than staleMs ago).
  async claim(layer: string, version: string, z: number, key: string, staleMs: number): Promise<boolean> {
    const lock = this.lockFile(layer, version, z, key);
    await fs.promises.mkdir(path.dirname(lock), { recursive: true });
    for (let attempt = 0; attempt < 2; ++attempt) {
      try {
        await fs.promises.writeFile(lock, String(process.pid), { flag: 'wx' });
        return true;
      } catch (error) {
        if ((error as NodeJS.ErrnoException).code !== 'EEXIST') throw error;
      }
      const stat = await fs.promises.stat(lock).catch(() => undefined);
      // Left by a gateway that stopped while drawing: taken over.
      if (stat && Date.now() - stat.mtimeMs < staleMs) return false;
      await fs.promises.rm(lock, { force: true });
    }
    return false;
  }

  async release(layer: string, version: string, z: number, key: string): Promise<void> {
    await fs.promises.rm(this.lockFile(layer, version, z, key), { force: true }).catch(() => {});
  }

  async claimed(layer: string, version: string, z: number, key: string): Promise<boolean> {
    return fs.promises.access(this.lockFile(layer, version, z, key)).then(() => true, () => false);
  }

  private lockFile(layer: string, version: string, z: number, key: string): string {
    checkSegment(layer, 'layer');
    checkSegment(version, 'version');
    checkSegment(key, 'lock');
    return path.join(this.dir, layer, version, String(z), `.meta-${key}.lock`);
  }

  private forget(rel: string): void {
    const entry = this.index.get(rel);
    if (!entry) return;
    this.index.delete(rel);
    this.total -= entry.bytes;
  }

  // Removes the least lately used files until the total is nine tenths of
  // the bound; one pass at a time.
  async evict(): Promise<void> {
    if (this.evicting) return;
    this.evicting = true;
    try {
      const target = Math.floor(this.maxBytes * 0.9);
      const emptied = new Set<string>();
      while (this.total > target) {
        const oldest = this.index.keys().next();
        if (oldest.done) break;
        const rel = oldest.value;
        this.forget(rel);
        await fs.promises.rm(path.join(this.dir, rel), { force: true }).catch(() => {});
        ++this.evicted;
        emptied.add(path.dirname(rel));
      }
      // Folders left empty go too (rmdir fails on those that are not).
      for (const folder of emptied) {
        let rel = folder;
        for (let depth = 0; depth < 3 && rel !== '.'; ++depth, rel = path.dirname(rel)) {
          const removed = await fs.promises.rmdir(path.join(this.dir, rel)).then(() => true, () => false);
          if (!removed) break;
          this.madeDirs.delete(path.join(this.dir, rel));
        }
      }
    } finally {
      this.evicting = false;
    }
    // Tiles kept while this pass was removing folders found it busy and
    // began none: the bound is seen to once more.
    if (this.total > this.maxBytes) await this.evict();
  }

  // Reads the folder again: the files there, ordered by access time, with
  // those this gateway used since the reading began after them.
  rescan(): Promise<void> {
    this.scanning ??= this.readFolder().finally(() => (this.scanning = undefined));
    return this.scanning;
  }

  private async readFolder(): Promise<void> {
    const started = Date.now();
    const found: Array<[string, Entry]> = [];
    const list = async (rel: string): Promise<fs.Dirent[]> =>
      fs.promises.readdir(path.join(this.dir, rel), { withFileTypes: true }).catch(() => []);
    // LAYER/VERSION/Z/X/Y.png and nothing else.
    for (const layer of await list('.')) {
      if (!layer.isDirectory() || !SEGMENT.test(layer.name)) continue;
      for (const version of await list(layer.name)) {
        if (!version.isDirectory() || !SEGMENT.test(version.name)) continue;
        const vRel = `${layer.name}/${version.name}`;
        for (const z of await list(vRel)) {
          if (!z.isDirectory() || !/^[0-9]{1,2}$/.test(z.name)) continue;
          for (const x of await list(`${vRel}/${z.name}`)) {
            if (!x.isDirectory() || !/^[0-9]{1,8}$/.test(x.name)) continue;
            const xRel = `${vRel}/${z.name}/${x.name}`;
            for (const y of await list(xRel)) {
              if (!y.isFile()) continue;
              const rel = `${xRel}/${y.name}`;
              const stat = await fs.promises.stat(path.join(this.dir, rel)).catch(() => undefined);
              if (!stat) continue;
              if (/^[0-9]{1,8}\.png$/.test(y.name)) {
                const bytes = stat.blocks !== undefined && stat.blocks > 0 ? stat.blocks * 512 : onDisk(stat.size);
                found.push([rel, { bytes, used: stat.atimeMs, touched: stat.atimeMs }]);
              } else if (y.name.endsWith('.tmp') && started - stat.mtimeMs > TEMP_MAX_AGE_MS)
                await fs.promises.rm(path.join(this.dir, rel), { force: true }).catch(() => {});
            }
          }
        }
      }
    }
    found.sort((a, b) => a[1].used - b[1].used);
    const index = new Map<string, Entry>(found);
    // What this gateway wrote or served while the folder was being read
    // stays, as the most lately used.
    for (const [rel, entry] of this.index)
      if (entry.used >= started) {
        index.delete(rel);
        index.set(rel, entry);
      }
    this.index = index;
    this.total = 0;
    for (const entry of index.values()) this.total += entry.bytes;
    if (this.total > this.maxBytes) await this.evict();
  }
}
