// The reports page: draws a bar chart beside the month and supplier tables from the figures the
// tables already show. The tables are the page; without the chart package they stay as they are.

const CHART_URL = '/static/vendor/chartjs/chart.umd.min.js';

function rowsOf(table) {
  return Array.from(table.querySelectorAll('tbody tr[data-value]')).map((tr) => ({
    label: tr.dataset.label,
    value: Number(tr.dataset.value),
  }));
}

function euros(value) {
  return `${value.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })} \u20ac`;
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
        [horizontal ? 'x' : 'y']: { beginAtZero: true, ticks: { callback: (v) => Number(v).toLocaleString('en-US') } },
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
