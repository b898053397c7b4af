// The installed (packaged) program as a user starts it: banner, data folder, ports, Ctrl+C, fatal errors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, existsSync, utimesSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { installedProgram } from './support.mjs';

function run(extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'fenra-launch-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), BROWSER: 'true', ...extraEnv };
  const child = spawn(installedProgram(), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (c) => { out.stdout += c; });
  child.stderr.on('data', (c) => { out.stderr += c; });
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  const waitFor = async (re, ms = 20000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const m = out.stdout.match(re);
      if (m) return m;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`not seen: ${re}\n--- stdout\n${out.stdout}\n--- stderr\n${out.stderr}`);
  };
  const cleanup = () => rmSync(home, { recursive: true, force: true });
  return { child, out, exited, waitFor, home, cleanup };
}

function hold(port) {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(port, '127.0.0.1', () => res(s));
  });
}

test('a first start creates the data folder, prints the banner, serves, and stops on Ctrl+C', async () => {
  const other = mkdtempSync(join(tmpdir(), 'fenra-other-'));
  const p = run({ FENRA_DATA_DIR: other });  // replaced by the launcher
  try {
    await p.waitFor(/Opening browser: http:\/\/127\.0\.0\.1:\d+\n/);
    const port = Number(p.out.stdout.match(/ {2}http:\/\/127\.0\.0\.1:(\d+)\n/)[1]);
    const dataDir = join(p.home, 'data', 'FENRA');
    const bundle = resolve(dirname(installedProgram()), '..', 'share', 'fenra');
    const rule = '='.repeat(50);
    assert.ok(p.out.stdout.includes(
      `\n${rule}\n  FENRA v0.5.0\n  http://127.0.0.1:${port}\n  Data: ${dataDir}\n  Bundle: ${bundle}\n` +
      `  Press Ctrl+C to stop\n${rule}\n\n`), p.out.stdout);
    for (const sub of ['instance', 'uploads', 'uploads/invoices']) assert.ok(existsSync(join(dataDir, sub)), sub);
    assert.ok(existsSync(join(dataDir, 'instance', 'fenra.db')));
    assert.ok(!existsSync(join(other, 'instance', 'fenra.db')));
    const page = await fetch(`http://127.0.0.1:${port}/`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /Invoice register/);

    p.child.kill('SIGINT');
    assert.equal(await p.exited, 0);
    assert.ok(p.out.stdout.endsWith('\n\n  FENRA stopped by user.\n'), p.out.stdout);
  } finally {
    p.child.kill('SIGKILL');
    p.cleanup();
    rmSync(other, { recursive: true, force: true });
  }
});

test('the address on the banner answers at once: a client that connects on reading it is never refused', async () => {
  // The connection is opened in the same tick as the banner's line arrives; the server may only
  // accept it once serving begins, but the port must already be listening.
  for (let start = 0; start < 15; start++) {
    const p = run();
    try {
      const outcome = await new Promise((resolve) => {
        let seen = '';
        const onData = (chunk) => {
          seen += chunk;
          const m = seen.match(/^ {2}http:\/\/127\.0\.0\.1:(\d+)$/m);
          if (!m) return;
          p.child.stdout.off('data', onData);
          const port = Number(m[1]);
          const socket = connect(port, '127.0.0.1');
          socket.once('connect', () => {
            socket.end(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
            let answer = '';
            socket.on('data', (c) => { answer += c; });
            socket.on('end', () => resolve(answer.split('\r\n')[0]));
          });
          socket.once('error', (e) => resolve(e.code));
        };
        p.child.stdout.on('data', onData);
      });
      assert.equal(outcome, 'HTTP/1.1 200 OK', `start ${start}`);
      p.child.kill('SIGINT');
      assert.equal(await p.exited, 0);
    } finally {
      p.child.kill('SIGKILL');
      p.cleanup();
    }
  }
});

test('a busy port 5000 moves the server to the next one', async () => {
  const blocker = await hold(5000);
  const p = run();
  try {
    await p.waitFor(/Opening browser/);
    assert.ok(p.out.stdout.startsWith('\u26a0\ufe0f  Port 5000 is already in use, trying 5001...\n'), p.out.stdout);
    assert.match(p.out.stdout, / {2}http:\/\/127\.0\.0\.1:5001\n/);
    p.child.kill('SIGINT');
    assert.equal(await p.exited, 0);
  } finally {
    p.child.kill('SIGKILL');
    blocker.close();
    p.cleanup();
  }
});

test('no free port among the ten ends with the error, the prompt and status 1', async () => {
  const blockers = [];
  for (let port = 5000; port <= 5009; port++) blockers.push(await hold(port));
  const p = run();
  try {
    await p.waitFor(/Press Enter to close\.\.\./);
    p.child.stdin.write('\n');
    assert.equal(await p.exited, 1);
    let expected = '';
    for (let port = 5000; port <= 5009; port++) {
      expected += `\u26a0\ufe0f  Port ${port} is already in use, trying ${port + 1}...\n`;
    }
    expected += '\n  ERROR: Could not find a free port between 5000 and 5009.\n\nPress Enter to close...';
    assert.equal(p.out.stdout, expected);
    assert.match(p.out.stderr, /Could not find a free port between 5000 and 5009\./);
  } finally {
    p.child.kill('SIGKILL');
    for (const b of blockers) b.close();
    p.cleanup();
  }
});

test('start-up removes the temporary files a killed run left, but not the young ones of a copy still running', async () => {
  const home = mkdtempSync(join(tmpdir(), 'fenra-sweep-'));
  const tmp = join(home, 'tmp');
  const uploads = join(home, 'data', 'FENRA', 'uploads', 'invoices');
  const own = join(home, 'data', 'FENRA', 'instance', 'tmp');
  mkdirSync(tmp);
  mkdirSync(uploads, { recursive: true });
  mkdirSync(own, { recursive: true });
  const env = { HOME: home, XDG_DATA_HOME: join(home, 'data'), TMPDIR: tmp };
  const make = (path, minutesOld = 0) => {
    writeFileSync(path, 'partial');
    const when = new Date(Date.now() - minutesOld * 60000);
    utimesSync(path, when, when);
  };
  // A killed import and export, seconds old; and files that are not the program's.
  make(join(uploads, 'temp_import_0123456789abcdef.xlsx'));
  make(join(own, 'fenra_export_Ab12Cd.xlsx'));
  make(join(uploads, 'factura_2024.pdf'), 60);
  make(join(tmp, 'report.xlsx'), 60);
  // In the shared temporary folder: an export that a copy working on other data is writing, and
  // one an earlier version left two days ago.
  make(join(tmp, 'fenra_export_Live12.xlsx'));
  make(join(tmp, 'fenra_export_Old123.xlsx'), 48 * 60);
  const first = run(env);
  let second = null;
  try {
    await first.waitFor(/Opening browser/);
    // Alone, the first copy knows that even young files of its names are leftovers.
    assert.deepEqual(readdirSync(uploads).sort(), ['factura_2024.pdf']);
    assert.deepEqual(readdirSync(own), []);
    assert.deepEqual(readdirSync(tmp).sort(), ['fenra_export_Live12.xlsx', 'report.xlsx']);

    // A second copy starts while the first works on an upload: only old leftovers go.
    make(join(uploads, 'temp_bank_live.csv'));
    make(join(uploads, 'temp_sample_dead.xls'), 60);
    second = run(env);
    await second.waitFor(/Opening browser/);
    assert.deepEqual(readdirSync(uploads).sort(), ['factura_2024.pdf', 'temp_bank_live.csv']);
    second.child.kill('SIGINT');
    assert.equal(await second.exited, 0);
    first.child.kill('SIGINT');
    assert.equal(await first.exited, 0);
  } finally {
    first.child.kill('SIGKILL');
    second?.child.kill('SIGKILL');
    first.cleanup();
    second?.cleanup();
    rmSync(home, { recursive: true, force: true });
  }
});
