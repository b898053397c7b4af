// The PDF viewer of the invoice editor: the pages drawn by pdf.js with a text layer for selection,
// zoom and paging, and the region tool that boxes a part of a page. What a boxed region is used
// for (its text, its QR code) is the caller's business: the viewer hands over the cropped picture.
import * as pdfjsLib from '/static/vendor/pdfjs/pdf.min.mjs';

pdfjsLib.GlobalWorkerOptions.workerSrc = '/static/vendor/pdfjs/pdf.worker.min.mjs';

const $ = (id) => document.getElementById(id);
const zoomSteps = [0.5, 0.67, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4];

// Options:
//   url             where the PDF is fetched from; null when the invoice has none
//   onRegion        (purpose, image) with purpose 'ocr' or 'qr' and the boxed part as a PNG data URL
//   onWholePageQr   (pageNumber) when the user asks for the QR code of the whole page
//   onRegionClosed  () when the region tool was closed by the user without a box (focus goes back)
// Gives { open(), selecting }: open() loads and shows the PDF; selecting tells whether the region
// tool is on (its Escape is the viewer's, not the field's).
export function createViewer({ url, onRegion, onWholePageQr, onRegionClosed }) {
  const stage = $('viewer-stage');
  const pageBox = $('pdf-page');
  const canvas = $('pdf-canvas');
  const textLayerBox = $('text-layer');
  const messageBox = $('viewer-message');

  let pdf = null;
  let pageNumber = 1;
  let zoom = null; // null: fit the width of the viewer
  let shownScale = 1;
  let renderTask = null;
  let renderSerial = 0;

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

  function fitScale(page) {
    const width = page.getViewport({ scale: 1 }).width;
    const room = stage.clientWidth - 32;
    return Math.max(0.25, Math.min(4, room / width));
  }

  async function render() {
    if (!pdf) return;
    const serial = ++renderSerial;
    const page = await pdf.getPage(pageNumber);
    if (serial !== renderSerial) return;
    const scale = zoom ?? fitScale(page);
    const viewport = page.getViewport({ scale });
    // At least twice the screen's pixels: sharper text, and enough detail for a boxed region's OCR.
    const outputScale = Math.max(window.devicePixelRatio || 1, 2);
    renderTask?.cancel();
    const drawing = document.createElement('canvas');
    drawing.width = Math.floor(viewport.width * outputScale);
    drawing.height = Math.floor(viewport.height * outputScale);
    renderTask = page.render({
      canvasContext: drawing.getContext('2d'),
      viewport,
      transform: [outputScale, 0, 0, outputScale, 0, 0],
    });
    try {
      await renderTask.promise;
    } catch (err) {
      if (err?.name === 'RenderingCancelledException') return;
      throw err;
    }
    if (serial !== renderSerial) return;
    // Swapped in only when complete, so zooming never shows a half-drawn page.
    canvas.width = drawing.width;
    canvas.height = drawing.height;
    canvas.getContext('2d').drawImage(drawing, 0, 0);
    canvas.style.width = `${Math.floor(viewport.width)}px`;
    canvas.style.height = `${Math.floor(viewport.height)}px`;
    pageBox.style.setProperty('--scale-factor', String(viewport.scale));
    pageBox.style.width = `${Math.floor(viewport.width)}px`;
    pageBox.style.height = `${Math.floor(viewport.height)}px`;
    textLayerBox.replaceChildren();
    const textLayer = new pdfjsLib.TextLayer({
      textContentSource: page.streamTextContent(),
      container: textLayerBox,
      viewport,
    });
    await textLayer.render();
    if (serial !== renderSerial) return;
    shownScale = scale;
    messageBox.hidden = true;
    pageBox.hidden = false;
    updateToolbar();
  }

  function updateToolbar() {
    const count = pdf ? pdf.numPages : 0;
    $('page-count').textContent = count ? String(count) : '–';
    $('page-number').value = String(pageNumber);
    $('page-number').max = String(count || 1);
    $('page-number').disabled = !pdf;
    $('page-prev').disabled = !pdf || pageNumber <= 1;
    $('page-next').disabled = !pdf || pageNumber >= count;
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
    if (target === pageNumber) {
      updateToolbar();
      return;
    }
    pageNumber = target;
    cancelRegion();
    render();
  }

  function zoomBy(direction) {
    const current = shownScale;
    const next = direction > 0
      ? zoomSteps.find((s) => s > current + 0.001)
      : [...zoomSteps].reverse().find((s) => s < current - 0.001);
    if (next === undefined) return;
    zoom = next;
    render();
  }

  $('page-prev').addEventListener('click', () => goTo(pageNumber - 1));
  $('page-next').addEventListener('click', () => goTo(pageNumber + 1));
  $('page-number').addEventListener('change', (e) => goTo(Number(e.target.value)));
  $('zoom-in').addEventListener('click', () => zoomBy(1));
  $('zoom-out').addEventListener('click', () => zoomBy(-1));
  $('zoom-fit').addEventListener('click', () => {
    zoom = null;
    render();
  });
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    if (zoom !== null || !pdf) return;
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(render, 150);
  });

  // The first request for a scan from the scan folder makes its searchable copy, which takes a
  // while: say so rather than look stuck.
  async function open() {
    updateToolbar();
    if (!url) return;
    showMessage('Loading the PDF…', 'loading');
    const slow = setTimeout(() => {
      showMessage('Still loading: a scanned PDF is made searchable the first time it is opened. This can take a little while.', 'loading');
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
      pageNumber = 1;
      await render();
    } catch (err) {
      showMessage(`The PDF could not be shown: ${err.message}. The fields can still be edited.`, 'error');
    } finally {
      clearTimeout(slow);
    }
  }

  // ---------------------------------------------------------------- region tool

  const overlay = $('region-overlay');
  const box = $('region-box');
  const regionButton = $('region-tool');
  const qrButton = $('qr-tool');
  let regionActive = false;
  // What the boxed region is for: its text ('ocr') or its QR code ('qr').
  let regionPurpose = 'ocr';
  let dragStart = null;

  function setRegionMode(on, purpose = 'ocr') {
    regionActive = on;
    regionPurpose = purpose;
    overlay.hidden = !on;
    box.hidden = true;
    dragStart = null;
    for (const [button, mine] of [[regionButton, 'ocr'], [qrButton, 'qr']]) {
      const active = on && purpose === mine;
      button.setAttribute('aria-pressed', String(active));
      button.classList.toggle('is-active', active);
    }
    $('region-hint').hidden = !(on && purpose === 'ocr');
    $('qr-hint').hidden = !(on && purpose === 'qr');
    pageBox.classList.toggle('is-selecting', on);
  }

  function cancelRegion() {
    if (regionActive) setRegionMode(false);
  }

  function pointIn(event) {
    const r = overlay.getBoundingClientRect();
    return {
      x: Math.min(Math.max(event.clientX - r.left, 0), r.width),
      y: Math.min(Math.max(event.clientY - r.top, 0), r.height),
    };
  }

  function drawBox(a, b) {
    box.hidden = false;
    box.style.left = `${Math.min(a.x, b.x)}px`;
    box.style.top = `${Math.min(a.y, b.y)}px`;
    box.style.width = `${Math.abs(a.x - b.x)}px`;
    box.style.height = `${Math.abs(a.y - b.y)}px`;
  }

  // The boxed part of the rendered page, at the canvas's own resolution, as a PNG data URL.
  function cropRegion(rect) {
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

  qrButton.addEventListener('click', () => {
    setRegionMode(!(regionActive && regionPurpose === 'qr'), 'qr');
  });
  $('qr-whole-page').addEventListener('click', () => {
    setRegionMode(false);
    onWholePageQr(pageNumber);
  });
  regionButton.addEventListener('click', () => {
    setRegionMode(!(regionActive && regionPurpose === 'ocr'), 'ocr');
    // Focus goes back where the text will land, so typing can go on after the tool.
    if (!regionActive) onRegionClosed();
  });
  overlay.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    overlay.setPointerCapture(event.pointerId);
    dragStart = pointIn(event);
    drawBox(dragStart, dragStart);
  });
  overlay.addEventListener('pointermove', (event) => {
    if (dragStart) drawBox(dragStart, pointIn(event));
  });
  overlay.addEventListener('pointerup', (event) => {
    if (!dragStart) return;
    const end = pointIn(event);
    const start = dragStart;
    const purpose = regionPurpose;
    setRegionMode(false);
    const rect = {
      x: Math.min(start.x, end.x),
      y: Math.min(start.y, end.y),
      w: Math.abs(start.x - end.x),
      h: Math.abs(start.y - end.y),
    };
    if (rect.w < 4 || rect.h < 4) return;
    onRegion(purpose, cropRegion(rect));
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && regionActive) {
      event.preventDefault();
      setRegionMode(false);
      onRegionClosed();
    }
  });

  return {
    open,
    get selecting() {
      return regionActive;
    },
  };
}
