// The real daemon for the Node.js tests: its programs and automation/ folder
// copied into a temporary folder with the demo town, started on port 3065.
// ORVEX_BIN_DIR names the output folder (default: build/bin of the checkout).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binDir = process.env.ORVEX_BIN_DIR ?? path.resolve(here, '../../build/bin');
export const PORT = 3065;

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

async function waitFor(check, what, ms = 15000) {
  const until = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export class Daemon {
  // demo: make the demo town and its configuration in the folder.
  constructor({ demo = true } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-node-'));
    for (const entry of fs.readdirSync(binDir, { withFileTypes: true })) {
      const from = path.join(binDir, entry.name);
      const executable = entry.isFile() && (fs.statSync(from).mode & 0o100) !== 0;
      if (executable || (entry.isDirectory() && entry.name === 'automation'))
        fs.cpSync(from, path.join(this.dir, entry.name), { recursive: true });
    }
    if (demo) execFileSync(path.join(this.dir, 'orvex-gisdb'), ['demo', this.dir], { stdio: 'ignore' });
  }

  get log() {
    const file = path.join(this.dir, 'OrvexWebServerService.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'latin1') : '';
  }

  async start() {
    if (await canConnect(PORT)) throw new Error(`port ${PORT} is taken already`);
    this.child = spawn(path.join(this.dir, 'OrvexWebServerService'), [], { cwd: this.dir, stdio: 'ignore' });
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.exited = exited;
    await waitFor(() => canConnect(PORT), 'the daemon to listen');
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
