// The installed program killed (SIGKILL) in the middle of a batch of PDFs while it recognises a
// scan: its tools end with it, after a restart no half-written PDF sits under a final name, the
// database holds only whole invoices, numbering goes on after the last number given out, and what
// the interrupted run left under temporary names is gone before the restarted program serves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { installedProgram } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixture = (name) => readFileSync(join(here, '..', 'fixtures', 'pdf', name));

async function start(home) {
  // A temporary folder of the test's own, to see what the program leaves there.
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), TMPDIR: join(home, 'tmp'), BROWSER: 'true' };
  const child = spawn(installedProgram(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within 20 s:\n${output}`)), 20000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const m = output.match(/^ {2}http:\/\/127\.0\.0\.1:(\d+)$/m);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`fenra exited with ${code}:\n${output}`)); });
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return { child, port, exited, url: `http://127.0.0.1:${port}` };
}

function sql(home, statements) {
  const database = join(home, 'data', 'FENRA', 'instance', 'fenra.db');
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', database, statements], { encoding: 'utf8' }).trim();
}

function filesBelow(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesBelow(path));
    else out.push(path);
  }
  return out;
}

// The OCR tools that a program started with `home` runs: they inherit its environment, and keep
// it once the program is gone and they belong to another parent. Ended ones (zombies) do not count.
function toolsOf(home) {
  const tools = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (!['tesseract', 'pdftoppm', 'pdfunite'].includes(name) || state === 'Z' || state === 'X') continue;
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(`HOME=${home}`)) tools.push(`${name} ${entry}`);
    } catch {
      // Ended while being looked at.
    }
  }
  return tools;
}

async function waitFor(condition, ms) {
  const deadline = Date.now() + ms;
  while (!condition() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  return condition();
}

function upload(url, files) {
  const form = new FormData();
  for (const f of files) form.append('files', new Blob([f.bytes], { type: 'application/pdf' }), f.name);
  return fetch(`${url}/import/upload`, { method: 'POST', body: form });
}

test('a kill in the middle of a batch leaves only whole files and whole invoices', { timeout: 300000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'fenra-crash-'));
  const storage = join(home, 'Facturas');
  mkdirSync(storage);
  mkdirSync(join(home, 'tmp'));
  const dataFolder = join(home, 'data', 'FENRA');
  const digital = fixture('digital_invoice.pdf');
  const scanned = fixture('scanned_invoice.pdf');
  // Large enough that the kill may well land while one of them is being written.
  const big = Buffer.concat([digital, Buffer.alloc(4 * 1024 * 1024, 0x20), Buffer.from('\n%%EOF\n')]);
  const batch = [];
  for (let i = 0; i < 20; i += 1) {
    const kind = i % 3;
    batch.push({ name: `F${i}_Acme.pdf`, bytes: kind === 0 ? scanned : kind === 1 ? big : digital });
  }
  const originals = new Set(batch.map((f) => f.bytes.toString('base64')));

  let fenra = await start(home);
  try {
    sql(home, `INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${storage}');`);
    const answer = upload(fenra.url, batch).catch((err) => err);
    // Kill once some invoices are in and others are still on their way, while a scan is read.
    assert.ok(await waitFor(() => Number(sql(home, 'SELECT COUNT(*) FROM invoices;')) >= 3, 120000));
    assert.ok(await waitFor(() => toolsOf(home).some((t) => t.startsWith('tesseract ')), 120000), 'no recogniser ran');
    fenra.child.kill('SIGKILL');
    await fenra.exited;
    // The tools went with the program (the system kills them; a moment is allowed for it, far
    // less than a page's recognition takes). A tool left running would also hold the upload's
    // connection open, had it inherited it, so the answer is awaited only then.
    await waitFor(() => toolsOf(home).length === 0, 1000);
    assert.deepEqual(toolsOf(home), [], 'tools of the killed program still run');
    assert.ok((await answer) instanceof Error, 'the request was cut off');

    const recorded = Number(sql(home, 'SELECT COUNT(*) FROM invoices;'));
    assert.ok(recorded >= 3 && recorded < batch.length, `${recorded} invoices`);

    // Every file under a final name is one of the uploads, or a whole searchable copy of a scan.
    const finals = filesBelow(storage).filter((p) => p.endsWith('.pdf'));
    assert.ok(finals.length >= recorded);
    for (const path of finals) {
      const bytes = readFileSync(path);
      if (originals.has(bytes.toString('base64'))) continue;
      assert.match(bytes.subarray(-16).toString('latin1'), /%%EOF\s*$/, `${path} is cut short`);
      const info = execFileSync('pdfinfo', [path], { encoding: 'utf8' });
      assert.match(info, /^Pages:\s+1$/m, path);
      assert.ok(execFileSync('pdftotext', [path, '-'], { encoding: 'utf8' }).includes('1.210,00'), `${path} has no text`);
    }

    // Every invoice is whole: its file, its notes pointing at it, its source.
    const rows = sql(home, "SELECT pdf_number, pdf_filename, extraction_source, json_extract(extraction_notes, '$.storage_path') FROM invoices ORDER BY pdf_number;")
      .split('\n').map((line) => line.split('|'));
    for (const [number, filename, source, stored] of rows) {
      assert.equal(filename, `${number}_F${Number(number) - 1}_Acme.pdf`);
      assert.equal(source, 'heuristic');
      assert.ok(stored.endsWith(`/${filename}`), stored);
      assert.ok(statSync(stored).isFile(), stored);
    }
    const counter = Number(sql(home, "SELECT value FROM app_settings WHERE key = 'next_pdf_id';"));
    assert.ok(counter > Number(rows[rows.length - 1][0]), `counter ${counter}`);

    // What a kill leaves under temporary names, however fresh, is gone when the program serves
    // again: here besides what this kill left, each kind a kill at another moment would leave.
    const month = dirname(finals[0]);
    writeFileSync(join(month, `${counter + 50}_half.pdf.upload_tmp`), big.subarray(0, big.length / 2));
    writeFileSync(join(month, `${counter + 51}_scan.pdf.ocr_tmp`), scanned.subarray(0, 100));
    writeFileSync(join(month, '.ocr_tmp_Ab12Cd'), '');
    writeFileSync(join(month, '.bank_archive_0011223344556677.part'), 'Fecha;Importe\n');
    writeFileSync(join(dataFolder, 'uploads', 'invoices', 'temp_bank_0011223344556677.csv'), 'Fecha;Importe\n');
    mkdirSync(join(dataFolder, 'instance', 'tmp', 'fenra-ocr-Xy12Ab'), { recursive: true });
    writeFileSync(join(dataFolder, 'instance', 'tmp', 'fenra-ocr-Xy12Ab', 'page-1.pgm'), 'P5 1 1 255\n\0');
    const leftovers = () => [
      ...filesBelow(storage).filter((p) => /(_tmp|\.part)$|\/\.ocr_tmp_/.test(p)),
      ...filesBelow(join(dataFolder, 'uploads')).filter((p) => /\/temp_/.test(p)),
      ...filesBelow(join(dataFolder, 'instance', 'tmp')),
      ...filesBelow(join(home, 'tmp')),
    ];
    assert.ok(leftovers().length >= 6, leftovers().join('\n'));

    fenra = await start(home);
    assert.deepEqual(leftovers(), []);
    assert.deepEqual(readdirSync(join(dataFolder, 'instance', 'tmp')), []);
    assert.deepEqual(readdirSync(join(home, 'tmp')), []);
    const res = await upload(fenra.url, [{ name: 'after.pdf', bytes: digital }]);
    const [result] = (await res.json()).results;
    assert.equal(result.status, 'ok');
    assert.equal(result.pdf_number, counter);
  } finally {
    if (fenra.child.exitCode === null && fenra.child.signalCode === null) {
      fenra.child.kill('SIGINT');
      await fenra.exited;
    }
    rmSync(home, { recursive: true, force: true });
  }
});
