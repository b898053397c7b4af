// The PDF viewer of the invoice editor: every page in one scrolling column, each drawn by pdf.js
// when it comes near the view (with a text layer for selection), zoom, page keys, and the region
// tool that boxes a part of a page with the mouse or the keyboard. What a boxed region is used for
// (its text, its QR code) is the caller's business: the viewer hands over the cropped picture.
import * as pdfjsLib from '/static/vendor/pdfjs/pdf.min.mjs';

// Resolved through the page's import map, so the worker comes by the same versioned address that
// the browser keeps.
const workerPath = '/static/vendor/pdfjs/pdf.worker.min.mjs';
pdfjsLib.GlobalWorkerOptions.workerSrc = typeof import.meta.resolve === 'function' ? import.meta.resolve(workerPath) : workerPath;

const $ = (id) => document.getElementById(id);
const zoomSteps = [0.5, 0.67, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4];
// Pages kept drawn at once; those farthest from the view give their canvas back beyond this.
const keptDrawn = 8;
// The keyboard's region box: its steps in CSS pixels, and where it first appears (fractions of
// the page), about where a supplier's name or a total line would be.
const boxStep = 8;
const boxStart = { x: 0.08, y: 0.06, w: 0.45, h: 0.06 };
const boxMin = 8;

// Options:
//   url             where the PDF is fetched from; null when the invoice has none
//   onRegion        (purpose, image) with purpose 'ocr' or 'qr' and the boxed part as a PNG data URL
//   onWholePageQr   (pageNumber) when the user asks for the QR code of the whole page
//   onRegionClosed  () when the user closed the region tool without a box (focus goes back)
// Gives { open(), selecting, pageNumber }: open() loads and shows the PDF; selecting tells whether
// the region tool is on (its Escape is the viewer's, not the field's).
export function createViewer({ url, onRegion, onWholePageQr, onRegionClosed }) {
  const section = document.querySelector('.viewer');
  const stage = $('viewer-stage');
  const pagesBox = $('pdf-pages');
  const messageBox = $('viewer-message');
  const announce = $('page-announce');

  let pdf = null;
  let pages = []; // { number, box, width, height (at scale 1), canvas, textBox, drawnScale, serial, task }
  let current = 1;
  let zoom = null; // null: fit the width of the viewer
  let shownScale = 1;
  const near = new Set(); // pages within reach of the view
  let observer = null;

  function showMessage(text, kind = '') {
    messageBox.hidden = false;
    messageBox.className = `viewer-message${kind ? ` is-${kind}` : ''}`;
    messageBox.replaceChildren();
    if (kind === 'loading') {
      const spin = document.createElement('span');
      spin.className = 'spinner';
      messageBox.append(spin);
    }
    const span = document.createElement('span');
    span.textContent = text;
    messageBox.append(span);
  }

  function room() {
    const style = getComputedStyle(stage);
    return stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  }

  function scaleOf(p) {
    return zoom ?? Math.max(0.25, Math.min(4, room() / p.width));
  }

  // Every page box takes its size at the scale in force, so the column is as long as the
  // document before a single page is drawn, and the scroll bar tells where one is.
  function layout() {
    for (const p of pages) {
      const scale = scaleOf(p);
      p.box.style.width = `${Math.floor(p.width * scale)}px`;
      p.box.style.height = `${Math.floor(p.height * scale)}px`;
      p.box.style.setProperty('--scale-factor', String(scale));
    }
    shownScale = pages.length ? scaleOf(pages[current - 1]) : 1;
  }

  async function draw(p) {
    const serial = ++p.serial;
    p.drawingScale = scaleOf(p);
    const page = await pdf.getPage(p.number);
    if (serial !== p.serial) return;
    const scale = scaleOf(p);
    const viewport = page.getViewport({ scale });
    // At least twice the screen's pixels: sharper text, and enough detail for a boxed region's OCR.
    const outputScale = Math.max(window.devicePixelRatio || 1, 2);
    p.task?.cancel();
    const drawing = document.createElement('canvas');
    drawing.width = Math.floor(viewport.width * outputScale);
    drawing.height = Math.floor(viewport.height * outputScale);
    p.task = page.render({
      canvasContext: drawing.getContext('2d'),
      viewport,
      transform: [outputScale, 0, 0, outputScale, 0, 0],
    });
    try {
      await p.task.promise;
    } catch (err) {
      if (err?.name === 'RenderingCancelledException') return;
      throw err;
    }
    if (serial !== p.serial) return;
    // Swapped in only when complete, so zooming never shows a half-drawn page.
    if (!p.canvas) {
      p.canvas = document.createElement('canvas');
      p.box.prepend(p.canvas);
    }
    p.canvas.width = drawing.width;
    p.canvas.height = drawing.height;
    p.canvas.getContext('2d').drawImage(drawing, 0, 0);
    const textBox = document.createElement('div');
    textBox.className = 'textLayer';
    const textLayer = new pdfjsLib.TextLayer({ textContentSource: page.streamTextContent(), container: textBox, viewport });
    await textLayer.render();
    if (serial !== p.serial) return;
    if (p.textBox) p.textBox.replaceWith(textBox);
    else p.canvas.after(textBox);
    p.textBox = textBox;
    p.drawnScale = scale;
    p.drawingScale = null;
    p.box.classList.add('is-drawn');
    forgetFarPages();
  }

  function drawNear() {
    for (const n of near) {
      const p = pages[n - 1];
      const scale = scaleOf(p);
      // A page already drawn, or being drawn, at this scale is left alone.
      if (p.drawnScale !== scale && p.drawingScale !== scale) draw(p).catch((err) => showMessage(`A page could not be drawn: ${err.message}`, 'error'));
    }
  }

  function forgetFarPages() {
    const drawn = pages.filter((p) => p.canvas && !near.has(p.number));
    const total = pages.filter((p) => p.canvas).length;
    if (total <= keptDrawn) return;
    drawn.sort((a, b) => Math.abs(b.number - current) - Math.abs(a.number - current));
    for (const p of drawn.slice(0, total - keptDrawn)) {
      p.serial += 1;
      p.task?.cancel();
      p.canvas.remove();
      p.textBox?.remove();
      p.canvas = null;
      p.textBox = null;
      p.drawnScale = null;
      p.drawingScale = null;
      p.box.classList.remove('is-drawn');
    }
  }

  // The page in view: the one that holds the line a third of the way down the viewer, the last
  // one when the column is scrolled to its end.
  function pageInView() {
    if (!pages.length) return 1;
    if (stage.scrollTop + stage.clientHeight >= stage.scrollHeight - 2 && stage.scrollTop > 0) return pages.length;
    const line = stage.scrollTop + stage.clientHeight / 3;
    for (const p of pages) {
      if (p.box.offsetTop + p.box.offsetHeight >= line) return p.number;
    }
    return pages.length;
  }

  let announceTimer = null;
  function setCurrent(n) {
    if (n === current) return;
    current = n;
    shownScale = scaleOf(pages[current - 1]);
    updateToolbar();
    // Said once the scrolling settles, not for every page that passes by.
    clearTimeout(announceTimer);
    announceTimer = setTimeout(() => {
      announce.textContent = `Page ${current} of ${pages.length}`;
    }, 400);
  }

  function updateToolbar() {
    const count = pdf ? pdf.numPages : 0;
    $('page-count').textContent = count ? String(count) : '–';
    $('page-number').value = String(current);
    $('page-number').max = String(count || 1);
    $('page-number').disabled = !pdf;
    $('page-prev').disabled = !pdf || current <= 1;
    $('page-next').disabled = !pdf || current >= count;
    $('zoom-out').disabled = !pdf || shownScale <= zoomSteps[0];
    $('zoom-in').disabled = !pdf || shownScale >= zoomSteps[zoomSteps.length - 1];
    $('zoom-fit').disabled = !pdf;
    $('zoom-fit').setAttribute('aria-pressed', String(zoom === null));
    $('region-tool').disabled = !pdf;
    $('qr-tool').disabled = !pdf;
    $('zoom-level').textContent = pdf ? `${Math.round(shownScale * 100)}%` : '–';
  }

  function goTo(n) {
    if (!pdf) return;
    const target = Math.min(Math.max(1, Math.trunc(n) || 1), pdf.numPages);
    const box = pages[target - 1].box;
    stage.scrollTop = box.offsetTop - parseFloat(getComputedStyle(stage).paddingTop);
    setCurrent(target);
    updateToolbar();
    if (keyBox) placeKeyBox(target);
  }

  // A new scale keeps the same spot of the same page in view.
  function rescale() {
    const p = pages[current - 1];
    const offset = stage.scrollTop - p.box.offsetTop;
    const fraction = p.box.offsetHeight ? offset / p.box.offsetHeight : 0;
    layout();
    stage.scrollTop = p.box.offsetTop + fraction * p.box.offsetHeight;
    cancelRegion();
    updateToolbar();
    drawNear();
  }

  function zoomBy(direction) {
    const next = direction > 0
      ? zoomSteps.find((s) => s > shownScale + 0.001)
      : [...zoomSteps].reverse().find((s) => s < shownScale - 0.001);
    if (next === undefined) return;
    zoom = next;
    rescale();
  }

  $('page-prev').addEventListener('click', () => goTo(current - 1));
  $('page-next').addEventListener('click', () => goTo(current + 1));
  $('page-number').addEventListener('change', (e) => goTo(Number(e.target.value)));
  $('zoom-in').addEventListener('click', () => zoomBy(1));
  $('zoom-out').addEventListener('click', () => zoomBy(-1));
  $('zoom-fit').addEventListener('click', () => {
    zoom = null;
    rescale();
  });
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    if (zoom !== null || !pdf) return;
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(rescale, 150);
  });
  let scrollQueued = false;
  stage.addEventListener('scroll', () => {
    if (scrollQueued || !pdf) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      setCurrent(pageInView());
    });
  });

  // Page keys wherever the viewer holds the focus, except where a key edits text.
  section.addEventListener('keydown', (event) => {
    if (!pdf || event.altKey || event.ctrlKey || event.metaKey) return;
    const target = event.target;
    if (target.closest('input, select, textarea, .ocr-panel')) return;
    const moves = { PageDown: current + 1, PageUp: current - 1, Home: 1, End: pdf.numPages };
    if (!(event.key in moves)) return;
    event.preventDefault();
    goTo(moves[event.key]);
  });

  function buildPages(first) {
    const size = first.getViewport({ scale: 1 });
    pages = [];
    pagesBox.replaceChildren();
    for (let number = 1; number <= pdf.numPages; number += 1) {
      const box = document.createElement('div');
      box.className = 'pdf-page';
      box.dataset.page = String(number);
      box.setAttribute('role', 'group');
      box.setAttribute('aria-label', `Page ${number} of ${pdf.numPages}`);
      pagesBox.append(box);
      // Until a page is fetched it is taken to be the size of the first.
      pages.push({ number, box, width: size.width, height: size.height, canvas: null, textBox: null,
        drawnScale: null, drawingScale: null, serial: 0, task: null });
    }
    observer?.disconnect();
    observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const n = Number(entry.target.dataset.page);
        if (entry.isIntersecting) near.add(n);
        else near.delete(n);
      }
      drawNear();
    }, { root: stage, rootMargin: '50% 0px' });
    for (const p of pages) observer.observe(p.box);
  }

  // The other pages' sizes, once the first is shown: a page of another size then takes its own
  // place before it is drawn.
  async function measurePages() {
    for (const p of pages.slice(1)) {
      const page = await pdf.getPage(p.number);
      const size = page.getViewport({ scale: 1 });
      if (size.width !== p.width || size.height !== p.height) {
        p.width = size.width;
        p.height = size.height;
        const keep = pages[current - 1].box.offsetTop - stage.scrollTop;
        layout();
        stage.scrollTop = pages[current - 1].box.offsetTop - keep;
      }
    }
  }

  // The first request for a scan from the scan folder makes its searchable copy, which takes a
  // while: say so rather than look stuck, without calling a PDF that has its text a scan.
  async function open() {
    updateToolbar();
    if (!url) return;
    showMessage('Loading the PDF…', 'loading');
    const slow = setTimeout(() => {
      showMessage('Still loading the PDF. A scan from the scan folder is read by OCR the first time it is opened, which can take a little while.', 'loading');
    }, 2500);
    try {
      const response = await fetch(url);
      if (!response.ok) {
        let reason = `The PDF could not be loaded (the server answered ${response.status})`;
        if (response.status === 404) {
          const page = new DOMParser().parseFromString(await response.text(), 'text/html');
          reason = page.querySelector('.not-found-description')?.textContent?.trim() || 'PDF file not found on disk';
        }
        showMessage(`${reason}. The fields can still be edited.`, 'error');
        return;
      }
      const data = new Uint8Array(await response.arrayBuffer());
      pdf = await pdfjsLib.getDocument({ data, isEvalSupported: false }).promise;
      const first = await pdf.getPage(1);
      messageBox.hidden = true;
      pagesBox.hidden = false;
      buildPages(first);
      current = 1;
      layout();
      updateToolbar();
      await draw(pages[0]);
      measurePages().catch(() => {});
    } catch (err) {
      showMessage(`The PDF could not be shown: ${err.message}. The fields can still be edited.`, 'error');
    } finally {
      clearTimeout(slow);
    }
  }

  // ---------------------------------------------------------------- region tool

  // One box, moved into the page it is drawn on; every drawn page takes a drag while the tool is
  // on. `keyBox` is the box placed and moved with the keyboard: { page, x, y, w, h } in CSS pixels.
  const box = document.createElement('div');
  box.className = 'region-box';
  box.hidden = true;
  const regionButton = $('region-tool');
  const qrButton = $('qr-tool');
  let regionActive = false;
  // What the boxed region is for: its text ('ocr') or its QR code ('qr').
  let regionPurpose = 'ocr';
  let drag = null; // { page, start }
  let keyBox = null;

  function overlayOf(p) {
    let overlay = p.box.querySelector('.region-overlay');
    if (!overlay) {
      overlay = document.createElement('div');
      overlay.className = 'region-overlay';
      overlay.tabIndex = -1;
      overlay.setAttribute('role', 'application');
      overlay.setAttribute('aria-label', `Region on page ${p.number}`);
      overlay.setAttribute('aria-describedby', regionPurpose === 'qr' ? 'qr-hint' : 'region-hint');
      p.box.append(overlay);
    }
    return overlay;
  }

  function setRegionMode(on, purpose = 'ocr') {
    regionActive = on;
    regionPurpose = purpose;
    box.hidden = true;
    drag = null;
    keyBox = null;
    for (const [button, mine] of [[regionButton, 'ocr'], [qrButton, 'qr']]) {
      const active = on && purpose === mine;
      button.setAttribute('aria-pressed', String(active));
      button.classList.toggle('is-active', active);
    }
    $('region-hint').hidden = !(on && purpose === 'ocr');
    $('qr-hint').hidden = !(on && purpose === 'qr');
    pagesBox.classList.toggle('is-selecting', on);
    if (on) {
      for (const p of pages) overlayOf(p).setAttribute('aria-describedby', purpose === 'qr' ? 'qr-hint' : 'region-hint');
    }
  }

  function cancelRegion() {
    if (regionActive) setRegionMode(false);
  }

  function showBox(p, rect) {
    overlayOf(p).append(box);
    box.hidden = false;
    box.style.left = `${rect.x}px`;
    box.style.top = `${rect.y}px`;
    box.style.width = `${rect.w}px`;
    box.style.height = `${rect.h}px`;
  }

  function rectBetween(a, b) {
    return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(a.x - b.x), h: Math.abs(a.y - b.y) };
  }

  function pointIn(overlay, event) {
    const r = overlay.getBoundingClientRect();
    return {
      x: Math.min(Math.max(event.clientX - r.left, 0), r.width),
      y: Math.min(Math.max(event.clientY - r.top, 0), r.height),
    };
  }

  // The boxed part of the drawn page, at the canvas's own resolution, as a PNG data URL.
  function cropRegion(p, rect) {
    const canvas = p.canvas;
    const sx = canvas.width / canvas.clientWidth;
    const sy = canvas.height / canvas.clientHeight;
    const out = document.createElement('canvas');
    out.width = Math.max(1, Math.round(rect.w * sx));
    out.height = Math.max(1, Math.round(rect.h * sy));
    const ctx = out.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, out.width, out.height);
    ctx.drawImage(canvas, rect.x * sx, rect.y * sy, rect.w * sx, rect.h * sy, 0, 0, out.width, out.height);
    return out.toDataURL('image/png');
  }

  // A focus left on a page's region layer would vanish with it: it goes to the tool's button.
  function keepFocus(purpose) {
    if (pagesBox.contains(document.activeElement)) (purpose === 'qr' ? qrButton : regionButton).focus();
  }

  function finish(p, rect) {
    const purpose = regionPurpose;
    keepFocus(purpose);
    setRegionMode(false);
    if (rect.w < 4 || rect.h < 4 || !p.canvas) return;
    onRegion(purpose, cropRegion(p, rect));
  }

  // The keyboard's box: placed on a page, kept inside it, and given the focus (its ring shows).
  function placeKeyBox(number) {
    const p = pages[number - 1];
    const width = p.box.clientWidth;
    const height = p.box.clientHeight;
    if (!keyBox || keyBox.page !== number) {
      keyBox = {
        page: number,
        x: Math.round(width * boxStart.x),
        y: Math.round(height * boxStart.y),
        w: Math.round(width * boxStart.w),
        h: Math.round(height * boxStart.h),
      };
    }
    keyBox.w = Math.min(Math.max(keyBox.w, boxMin), width);
    keyBox.h = Math.min(Math.max(keyBox.h, boxMin), height);
    keyBox.x = Math.min(Math.max(keyBox.x, 0), width - keyBox.w);
    keyBox.y = Math.min(Math.max(keyBox.y, 0), height - keyBox.h);
    showBox(p, keyBox);
    const overlay = overlayOf(p);
    if (document.activeElement !== overlay) overlay.focus({ preventScroll: true });
    box.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function startWithKeyboard() {
    placeKeyBox(current);
  }

  qrButton.addEventListener('click', (event) => {
    setRegionMode(!(regionActive && regionPurpose === 'qr'), 'qr');
    // A click from the keyboard (Enter or Space) has no pointer: the box comes ready to move.
    if (regionActive && event.detail === 0) startWithKeyboard();
  });
  $('qr-whole-page').addEventListener('click', () => {
    setRegionMode(false);
    onWholePageQr(current);
  });
  regionButton.addEventListener('click', (event) => {
    setRegionMode(!(regionActive && regionPurpose === 'ocr'), 'ocr');
    if (regionActive && event.detail === 0) startWithKeyboard();
    // Focus goes back where the text will land, so typing can go on after the tool.
    if (!regionActive) onRegionClosed();
  });

  pagesBox.addEventListener('pointerdown', (event) => {
    const overlay = event.target.closest('.region-overlay');
    if (!regionActive || !overlay) return;
    event.preventDefault();
    overlay.setPointerCapture(event.pointerId);
    const p = pages[Number(overlay.parentElement.dataset.page) - 1];
    keyBox = null;
    drag = { page: p, overlay, start: pointIn(overlay, event) };
    showBox(p, rectBetween(drag.start, drag.start));
  });
  pagesBox.addEventListener('pointermove', (event) => {
    if (drag) showBox(drag.page, rectBetween(drag.start, pointIn(drag.overlay, event)));
  });
  pagesBox.addEventListener('pointerup', (event) => {
    if (!drag) return;
    const { page, overlay, start } = drag;
    drag = null;
    finish(page, rectBetween(start, pointIn(overlay, event)));
  });

  const arrows = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  section.addEventListener('keydown', (event) => {
    if (!regionActive || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target.closest('input, select, textarea, .ocr-panel')) return;
    if (event.key in arrows) {
      event.preventDefault();
      if (!keyBox) {
        startWithKeyboard();
        return;
      }
      const [dx, dy] = arrows[event.key];
      if (event.shiftKey) {
        keyBox.w += dx * boxStep;
        keyBox.h += dy * boxStep;
      } else {
        keyBox.x += dx * boxStep;
        keyBox.y += dy * boxStep;
      }
      placeKeyBox(keyBox.page);
    } else if (event.key === 'Enter' && keyBox && event.target.closest('.region-overlay')) {
      event.preventDefault();
      finish(pages[keyBox.page - 1], keyBox);
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && regionActive) {
      event.preventDefault();
      keepFocus(regionPurpose);
      setRegionMode(false);
      onRegionClosed();
    }
  });

  return {
    open,
    get selecting() {
      return regionActive;
    },
    get pageNumber() {
      return current;
    },
  };
}
