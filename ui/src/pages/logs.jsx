// Logs: the request log and other entries with filters, an entry's detail and a chart of
// entries per hour from the logs stats API.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api.js';
import { Alert, Dialog, Field, Pager, formatDate, useId } from '../ui.jsx';

const levels = { '-4': 'DEBUG', 0: 'INFO', 4: 'WARN', 8: 'ERROR' };
const levelName = (l) => levels[l] || String(l);
const quote = (s) => "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";

// The filter expression of the form's values.
export function logsFilter({ level, method, status, url }) {
  const parts = [];
  if (level !== '') parts.push(`level >= ${Number(level)}`);
  if (method) parts.push(`data.method = ${quote(method)}`);
  const st = status.trim();
  if (/^[1-5]xx$/i.test(st)) parts.push(`data.status >= ${st[0]}00 && data.status <= ${st[0]}99`);
  else if (/^\d{3}$/.test(st)) parts.push(`data.status = ${st}`);
  if (url.trim()) parts.push(`data.url ~ ${quote(url.trim())}`);
  return parts.join(' && ');
}

const hourMs = 3600 * 1000;
const parseHour = (s) => Date.parse(s.replace(' ', 'T'));

// One bar per hour over the span of the stats, and at least the last 24 hours; hours without
// entries are bars of 0.
function hourSeries(stats) {
  const byHour = new Map(stats.map((s) => [parseHour(s.date), s.total]));
  const now = Math.floor(Date.now() / hourMs) * hourMs;
  const first = Math.min(now - 23 * hourMs, ...byHour.keys());
  const last = Math.max(now, ...byHour.keys());
  const out = [];
  for (let t = first; t <= last && out.length < 24 * 31; t += hourMs) out.push({ t, total: byHour.get(t) || 0 });
  return out;
}

function Chart({ stats }) {
  if (!stats) return null;
  const series = hourSeries(stats);
  const w = 1000, h = 150, pad = 40;
  const max = Math.max(1, ...series.map((s) => s.total));
  const step = (w - pad) / series.length;
  const bw = Math.max(1, step - 2);
  const label = (t) => new Date(t).toLocaleString([], { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  const total = series.reduce((a, s) => a + s.total, 0);
  return (
    <figure class="chart">
      <svg viewBox={`0 0 ${w} ${h + 24}`} role="img" aria-label={`Requests per hour: ${total} in ${series.length} hours, at most ${max} in one hour`}>
        <line x1={pad} y1={h} x2={w} y2={h} class="axis" />
        <line x1={pad} y1={10} x2={w} y2={10} class="grid" />
        <text x={pad - 6} y={14} class="tick" text-anchor="end">{max}</text>
        <text x={pad - 6} y={h} class="tick" text-anchor="end">0</text>
        {series.map((s, i) => {
          const bh = s.total ? Math.max(2, (s.total / max) * (h - 10)) : 0;
          return (
            <rect x={pad + i * step + 1} y={h - bh} width={bw} height={bh} class="bar">
              <title>{`${label(s.t)}: ${s.total}`}</title>
            </rect>
          );
        })}
        <text x={pad} y={h + 18} class="tick">{label(series[0].t)}</text>
        <text x={w} y={h + 18} class="tick" text-anchor="end">{label(series[series.length - 1].t)}</text>
      </svg>
      <figcaption>Requests per hour</figcaption>
    </figure>
  );
}

export function Logs() {
  const [form, setForm] = useState({ level: '', method: '', status: '', url: '' });
  const [filter, setFilter] = useState('');
  const [page, setPage] = useState(1);
  const [list, setList] = useState(null);
  const [stats, setStats] = useState(null);
  const [error, setError] = useState(null);
  const [entry, setEntry] = useState(null);
  const [tick, setTick] = useState(0);
  const id = useId('logs');
  useEffect(() => {
    let live = true;
    Promise.all([
      api('GET', '/api/logs', { query: { page, perPage: 50, filter } }),
      api('GET', '/api/logs/stats', { query: { filter } }),
    ]).then(([l, s]) => { if (live) { setList(l); setStats(s); setError(null); } })
      .catch((e) => live && setError(e));
    return () => { live = false; };
  }, [filter, page, tick]);
  const set = (k) => (e) => setForm((f) => ({ ...f, [k]: e.currentTarget.value }));
  const open = async (item) => {
    try {
      setEntry(await api('GET', '/api/logs/' + encodeURIComponent(item.id)));
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div>
      <div class="page-head">
        <h1>Logs</h1>
        <button type="button" onClick={() => setTick((t) => t + 1)}>Refresh</button>
      </div>
      <form class="toolbar filters" role="search" onSubmit={(e) => { e.preventDefault(); setPage(1); setFilter(logsFilter(form)); }}>
        <Field label="Level" id={id + '-level'}>
          <select id={id + '-level'} value={form.level} onChange={set('level')}>
            <option value="">any</option>
            <option value="-4">debug and above</option>
            <option value="0">info and above</option>
            <option value="4">warn and above</option>
            <option value="8">error</option>
          </select>
        </Field>
        <Field label="Method" id={id + '-method'}>
          <select id={id + '-method'} value={form.method} onChange={set('method')}>
            <option value="">any</option>
            {['GET', 'POST', 'PATCH', 'PUT', 'DELETE', 'HEAD', 'OPTIONS'].map((m) => <option value={m}>{m}</option>)}
          </select>
        </Field>
        <Field label="Status" id={id + '-status'} hint="200, 404 or 4xx">
          <input id={id + '-status'} size={5} value={form.status} onInput={set('status')} pattern="[1-5]([0-9]{2}|xx|XX)" />
        </Field>
        <Field label="URL contains" id={id + '-url'}>
          <input id={id + '-url'} type="search" value={form.url} onInput={set('url')} />
        </Field>
        <button type="submit" class="primary">Apply</button>
      </form>
      <Alert error={error} />
      <Chart stats={stats} />
      {list && (
        <>
          <div class="table-wrap">
            <table class="logs-table">
              <caption class="sr-only">Log entries, newest first</caption>
              <thead><tr><th scope="col">Level</th><th scope="col">Message</th><th scope="col">Status</th><th scope="col">Time</th></tr></thead>
              <tbody>
                {list.items.length === 0 && <tr><td colSpan={4} class="muted">No entries.</td></tr>}
                {list.items.map((l) => (
                  <tr class="clickable" tabIndex={0} onClick={() => open(l)} onKeyDown={(e) => e.key === 'Enter' && open(l)}>
                    <td><span class={'level level-' + levelName(l.level).toLowerCase()}>{levelName(l.level)}</span></td>
                    <td class="url">{l.message}</td>
                    <td>{l.data && l.data.status}</td>
                    <td class="small">{formatDate(l.created)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div class="list-footer">
            <span>{list.totalItems} entr{list.totalItems === 1 ? 'y' : 'ies'}</span>
            <Pager page={list.page} totalPages={list.totalPages} onPage={setPage} label="Log pages" />
          </div>
        </>
      )}
      {entry && (
        <Dialog title="Log entry" onClose={() => setEntry(null)}>
          <dl class="props">
            <dt>Time</dt><dd>{formatDate(entry.created)}</dd>
            <dt>Level</dt><dd>{levelName(entry.level)}</dd>
            <dt>Message</dt><dd class="url">{entry.message}</dd>
          </dl>
          <pre class="json">{JSON.stringify(entry.data, null, 2)}</pre>
        </Dialog>
      )}
    </div>
  );
}
