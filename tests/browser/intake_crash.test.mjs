// The installed program killed (SIGKILL) at a random moment of a batch of PDFs, or while it
// recognises a scan: its tools end with it; after a restart no half-written PDF sits under a final
// name, every PDF under a final name has its invoice, every invoice is read or says it is not (and
// whether its file is missing), a retry of the killed file is flagged as a duplicate, numbering
// goes on after the last number given out, and what the interrupted run left under temporary names
// is gone before the restarted program serves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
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

test('a kill in the middle of a batch leaves only whole files, and invoices that are whole or say what they lack', { timeout: 300000 }, async (t) => {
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
    // Each upload's bytes are its own, so that only a retry repeats them.
    const base = kind === 0 ? scanned : kind === 1 ? big : digital;
    batch.push({ name: `F${i}_Acme.pdf`, bytes: Buffer.concat([base, Buffer.from(`\n% upload ${i}\n`)]) });
  }
  const originals = new Set(batch.map((f) => f.bytes.toString('base64')));
  const notRead = "json_extract(extraction_notes, '$.not_read')";
  // Where the kill lands: at a random moment once a few invoices are read, or while a scan is
  // being recognised. Said on failure, so that a failing moment can be looked at again.
  const wanted = 1 + Math.floor(Math.random() * 5);
  const duringRecognition = Math.random() < 0.5;
  const moment = `after ${wanted} read${duringRecognition ? ', during a recognition' : ''}`;
  t.diagnostic(`killed ${moment}`);

  let fenra = await start(home);
  try {
    sql(home, `INSERT INTO app_settings (key, value) VALUES ('pdf_storage_folder', '${storage}');`);
    const answer = upload(fenra.url, batch).catch((err) => err);
    assert.ok(await waitFor(() => Number(sql(home, `SELECT COUNT(*) FROM invoices WHERE ${notRead} IS NULL;`)) >= wanted,
      150000), moment);
    if (duringRecognition) {
      assert.ok(await waitFor(() => toolsOf(home).some((t) => t.startsWith('tesseract ')), 120000), 'no recogniser ran');
    } else {
      await new Promise((r) => setTimeout(r, Math.floor(Math.random() * 1500)));
    }
    fenra.child.kill('SIGKILL');
    await fenra.exited;
    // The tools went with the program (the system kills them; a moment is allowed for it, far
    // less than a page's recognition takes). A tool left running would also hold the upload's
    // connection open, had it inherited it, so the answer is awaited only then.
    await waitFor(() => toolsOf(home).length === 0, 1000);
    assert.deepEqual(toolsOf(home), [], `tools of the killed program still run (${moment})`);
    assert.ok((await answer) instanceof Error, 'the request was cut off');

    // Besides what this kill left under temporary names, each kind a kill at another moment would
    // leave; however fresh, all of it is gone when the program serves again.
    const finalsBefore = filesBelow(storage).filter((p) => p.endsWith('.pdf'));
    assert.ok(finalsBefore.length >= 1, moment);
    const month = dirname(finalsBefore[0]);
    writeFileSync(join(month, '9050_half.pdf.upload_tmp'), big.subarray(0, big.length / 2));
    writeFileSync(join(month, '9051_scan.pdf.ocr_tmp'), scanned.subarray(0, 100));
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

    // The next start sweeps and checks the register against the storage folder.
    fenra = await start(home);
    assert.deepEqual(leftovers(), [], moment);
    assert.deepEqual(readdirSync(join(dataFolder, 'instance', 'tmp')), []);
    assert.deepEqual(readdirSync(join(home, 'tmp')), []);
    const recorded = Number(sql(home, 'SELECT COUNT(*) FROM invoices;'));
    assert.ok(recorded >= wanted && recorded < batch.length, `${recorded} invoices (${moment})`);

    // Every file under a final name is one of the uploads, or a whole searchable copy of a scan.
    const finals = filesBelow(storage).filter((p) => p.endsWith('.pdf'));
    for (const path of finals) {
      const bytes = readFileSync(path);
      if (originals.has(bytes.toString('base64'))) continue;
      assert.match(bytes.subarray(-16).toString('latin1'), /%%EOF\s*$/, `${path} is cut short`);
      const info = execFileSync('pdfinfo', [path], { encoding: 'utf8' });
      assert.match(info, /^Pages:\s+1$/m, path);
      assert.ok(execFileSync('pdftotext', [path, '-'], { encoding: 'utf8' }).includes('1.210,00'), `${path} has no text`);
    }

    // Every invoice is whole or says what it lacks; no PDF is left without its invoice.
    const rows = sql(home, `SELECT pdf_number, pdf_filename, extraction_source, json_extract(extraction_notes, '$.storage_path'), ${notRead}, json_extract(extraction_notes, '$.file_missing'), total_amount FROM invoices ORDER BY pdf_number;`)
      .split('\n').map((line) => line.split('|'));
    const pointedAt = new Set();
    for (const [number, filename, source, stored, reason, missing, total] of rows) {
      assert.equal(filename, `${number}_F${Number(number) - 1}_Acme.pdf`);
      assert.equal(source, 'heuristic');
      assert.ok(stored.endsWith(`/${filename}`), stored);
      pointedAt.add(stored);
      if (missing === '1') {
        assert.ok(reason, `${filename}: a missing file is flagged not read`);
        assert.ok(!existsSync(stored), `${filename} is there after all`);
      } else {
        assert.ok(statSync(stored).isFile(), stored);
        if (!reason) assert.equal(total, '121000', `${filename} was read`);
      }
    }
    for (const path of finals) assert.ok(pointedAt.has(path), `${path} belongs to no invoice (${moment})`);

    // A retry of the file that was on its way when the program died is flagged, not silently doubled.
    const last = rows[rows.length - 1];
    const killed = batch[Number(last[0]) - 1];
    const retry = await upload(fenra.url, [killed]);
    const [again] = (await retry.json()).results;
    assert.ok(again.duplicate_of, `the retry of ${killed.name} is not flagged: ${JSON.stringify(again)}`);
    const original = sql(home, `SELECT id FROM invoices WHERE pdf_number = ${last[0]};`);
    assert.equal(String(again.duplicate_of.id), original);

    // Numbering goes on after the last number given out.
    const counter = Number(sql(home, "SELECT value FROM app_settings WHERE key = 'next_pdf_id';"));
    assert.ok(counter > Number(again.pdf_number), `counter ${counter}`);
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
