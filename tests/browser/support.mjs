// Starts the installed FENRA in a private data folder and drives headless Chromium against it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const outputDir = join(here, 'output');

export function installedProgram() {
  const program = process.env.FENRA_INSTALLED;
  if (!program) throw new Error('FENRA_INSTALLED must name the installed fenra program (scripts/test sets it)');
  return program;
}

// Starts the program; resolves once its banner names the port. The data folder is private.
export async function startFenra() {
  const home = mkdtempSync(join(tmpdir(), 'fenra-browser-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), BROWSER: 'true' };
  delete env.SECRET_KEY;
  const child = spawn(installedProgram(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within 20 s:\n${output}`)), 20000);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = output.match(/^ {2}http:\/\/127\.0\.0\.1:(\d+)$/m);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => { output += c.toString(); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`fenra exited with ${code}:\n${output}`)); });
  });
  const database = join(home, 'data', 'FENRA', 'instance', 'fenra.db');
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    home,
    database,
    output: () => output,
    // Runs SQL on the program's database with the sqlite3 shell (the program keeps WAL mode).
    sql(statements) {
      return execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, statements], { encoding: 'utf8' });
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGINT');
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Playwright gives every launch a fresh, empty profile of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    headless: true,
  });
}

export function screenshotPath(name) {
  mkdirSync(outputDir, { recursive: true });
  return join(outputDir, `${name}.png`);
}

// One program and one browser for all tests of a file: started before the first test and stopped
// after the last. `seed`, when given, runs once the program answers and before the browser starts
// (the data the file's tests expect); it reaches the program as `env.fenra`.
export function useFenra(seed) {
  const env = { fenra: undefined, browser: undefined };
  before(async () => {
    env.fenra = await startFenra();
    if (seed) await seed(env.fenra);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.fenra?.stop();
  });
  return env;
}

// Drops the files on the import page's drop zone as a user's drag from the desktop would. Each
// file is { name, bytes, type }; the type defaults to a PDF's.
export async function dropFiles(page, files) {
  const payload = files.map((f) => ({ name: f.name, type: f.type ?? 'application/pdf', b64: f.bytes.toString('base64') }));
  const dataTransfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], f.name, { type: f.type }));
    }
    return dt;
  }, payload);
  await page.dispatchEvent('#drop-zone', 'dragenter', { dataTransfer });
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer });
}
