// The reports page: draws a bar chart beside the month and supplier tables from the figures the
// tables already show. The tables are the page; without the chart package they stay as they are.
import { formatCount, formatMoney } from './format.js';

const CHART_URL = '/static/vendor/chartjs/chart.umd.min.js';

function rowsOf(table) {
  return Array.from(table.querySelectorAll('tbody tr[data-value]')).map((tr) => ({
    label: tr.dataset.label,
    value: Number(tr.dataset.value),
  }));
}

// The chart's figures in the user's number format, as the tables beside it show them.
function euros(value) {
  return formatMoney(value.toFixed(2));
}

function draw(Chart, canvasId, tableId, horizontal) {
  const canvas = document.getElementById(canvasId);
  const table = document.getElementById(tableId);
  if (!canvas || !table) return;
  const rows = rowsOf(table);
  if (rows.length === 0) return;
  canvas.closest('.chart-box').hidden = false;
  new Chart(canvas, {
    type: 'bar',
    data: {
      labels: rows.map((r) => r.label),
      datasets: [{ label: 'Total', data: rows.map((r) => r.value), backgroundColor: '#2f6fb3', borderRadius: 3 }],
    },
    options: {
      indexAxis: horizontal ? 'y' : 'x',
      maintainAspectRatio: false,
      animation: false,
      plugins: {
        legend: { display: false },
        tooltip: { callbacks: { label: (ctx) => euros(horizontal ? ctx.parsed.x : ctx.parsed.y) } },
      },
      scales: {
        [horizontal ? 'x' : 'y']: { beginAtZero: true, ticks: { callback: (v) => (Number.isInteger(Number(v)) ? formatCount(v)
          : formatMoney(Number(v).toFixed(2), { currency: false })) } },
        [horizontal ? 'y' : 'x']: { ticks: { autoSkip: false, callback(v) {
          const text = this.getLabelForValue(v);
          return text.length > 22 ? `${text.slice(0, 21)}\u2026` : text;
        } } },
      },
    },
  });
}

async function main() {
  let Chart;
  try {
    await import(CHART_URL);
    Chart = globalThis.Chart;
  } catch {
    return; // no chart package: the tables say it all
  }
  if (typeof Chart !== 'function') return;
  draw(Chart, 'months-chart', 'months-table', false);
  draw(Chart, 'suppliers-chart', 'suppliers-table', true);
}

main();
