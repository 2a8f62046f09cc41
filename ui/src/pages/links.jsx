// Links: each link's progress through the pipeline (status, current phase, completed phases,
// results, error), the Advance and Rerun actions, the stored page (download and a preview that
// cannot run its scripts), bulk adding of pasted addresses and advancing them all.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, fileURL, listRecords } from '../api.js';
import { realtime } from '../realtime.js';
import { Alert, Field, LiveIndicator, Pager, StatusBadge, described, formatDate, runPool, useId } from '../ui.jsx';

const finalStatus = (s) => s === 'completed' || s === 'failed';

function phasePath(id, action) {
  return `/api/custom/links/${encodeURIComponent(id)}/phase/${action}`;
}

// Lines of pasted text that look like web addresses, without repeats.
export function parseURLs(text) {
  const seen = new Set();
  const out = [];
  for (const line of text.split(/[\s,]+/)) {
    const s = line.trim();
    if (!s || seen.has(s)) continue;
    seen.add(s);
    out.push(s);
  }
  return out;
}

// The counts take their colour only when they are not zero: "0 failed" is no alarm.
function Progress({ label, done, failed, total }) {
  const pct = total ? Math.round(((done + failed) / total) * 100) : 0;
  return (
    <div class="progress-block">
      <div class="progress-label" aria-live="polite">
        {label}: <strong class={done ? 'ok-count' : undefined}>{done} done</strong>, <strong class={failed ? 'fail-count' : undefined}>{failed} failed</strong> of {total}
      </div>
      <progress max={total || 1} value={done + failed} aria-label={label}>{pct}%</progress>
    </div>
  );
}

function BulkAdd({ onAdded }) {
  const [text, setText] = useState('');
  const [state, setState] = useState(null);
  const [failures, setFailures] = useState([]);
  const id = useId('bulk');
  const urls = useMemo(() => parseURLs(text), [text]);
  const run = async (e) => {
    e.preventDefault();
    if (!urls.length) return;
    const s = { done: 0, failed: 0, total: urls.length };
    setState({ ...s });
    setFailures([]);
    const failed = [];
    await runPool(urls, 4,
      (url) => api('POST', '/api/collections/links/records', { body: { initial_url: url, status: 'pending' } }),
      (ok, result, i) => {
        if (ok) s.done++;
        else { s.failed++; failed.push(`${urls[i]}: ${(result.data && result.data.initial_url && result.data.initial_url.message) || result.message}`); }
        setState({ ...s });
      });
    setFailures(failed);
    if (!failed.length) setText('');
    onAdded();
  };
  return (
    <form class="card" onSubmit={run} aria-labelledby={id + '-h'}>
      <h2 id={id + '-h'}>Add links</h2>
      <Field label="Addresses, one per line" id={id} hint={`${urls.length} address(es)`}>
        <textarea rows={4} class="mono" value={text} onInput={(e) => setText(e.currentTarget.value)}
          placeholder="https://example.com/page" {...described(id, null, true)} />
      </Field>
      <button type="submit" class="primary" disabled={!urls.length || (state && state.done + state.failed < state.total)}>Add {urls.length || ''} link(s)</button>
      {state && <Progress label="Added" {...state} />}
      {failures.length > 0 && <ul class="errors" role="alert">{failures.map((f) => <li>{f}</li>)}</ul>}
    </form>
  );
}

// Advances every link that is not finished until it completes or fails.
function AdvanceAll({ onStep }) {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  const running = state && !state.finished;
  const run = async () => {
    setError(null);
    let links;
    try {
      const reply = await listRecords('links', { perPage: 1000, skipTotal: 1, sort: 'created', filter: "status != 'completed' && status != 'failed'" });
      links = reply.items;
    } catch (e) {
      setError(e);
      return;
    }
    const s = { done: 0, failed: 0, total: links.length, finished: false };
    setState({ ...s });
    await runPool(links, 4, async (link) => {
      for (let step = 0; step < 20; step++) {
        let reply;
        try {
          reply = await api('POST', phasePath(link.id, 'advance'));
        } catch (e) {
          if (e.status === 400) return false; // the phase failed; the link says why
          throw e;
        } finally {
          onStep();
        }
        if (reply.status === 'completed') return true;
        if (reply.status === 'failed') return false;
      }
      return false;
    }, (ok, result) => {
      if (ok && result) s.done++;
      else s.failed++;
      setState({ ...s });
    });
    s.finished = true;
    setState({ ...s });
  };
  return (
    <div class="card">
      <h2>Advance all</h2>
      <p class="muted small">Walks every link that is not completed or failed through all its phases.</p>
      <button type="button" class="primary" onClick={run} disabled={running}>{running ? 'Advancing…' : 'Advance all'}</button>
      <Alert error={error} />
      {state && <Progress label="Advanced" {...state} />}
    </div>
  );
}

function Timeline({ link }) {
  const done = link.completed_phases || [];
  return (
    <ol class="timeline" aria-label="Phases">
      {done.map((p) => <li class="done"><span aria-hidden="true">✓</span> {p}</li>)}
      {link.current_phase && !finalStatus(link.status) && <li class="current" aria-current="step"><span aria-hidden="true">●</span> {link.current_phase}</li>}
      {done.length === 0 && !link.current_phase && <li class="muted">No phase run yet</li>}
    </ol>
  );
}

function StoredPages({ link }) {
  const [files, setFiles] = useState([]);
  const [error, setError] = useState(null);
  const [preview, setPreview] = useState(null);
  useEffect(() => {
    setPreview(null);
    listRecords('fetched_files', { filter: `link = '${link.id}'`, sort: '-created', perPage: 20 })
      .then((r) => { setFiles(r.items); setError(null); })
      .catch(setError);
  }, [link.id, link.updated]);
  const show = async (f) => {
    try {
      const res = await fetch(fileURL('fetched_files', f.id, f.file));
      if (!res.ok) throw new Error(`The stored page could not be read (${res.status}).`);
      const text = await res.text();
      setPreview({ name: f.file, html: text.length > 4e6 ? text.slice(0, 4e6) : text });
    } catch (e) {
      setError(e);
    }
  };
  if (!files.length && !error) return <p class="muted">No stored page yet.</p>;
  return (
    <div>
      <Alert error={error} />
      <ul class="files">
        {files.map((f) => (
          <li>
            <code>{f.file}</code> <span class="muted small">{formatDate(f.created)}</span>{' '}
            <a class="button" href={fileURL('fetched_files', f.id, f.file, { download: 1 })} download={f.file}>Download</a>{' '}
            <button type="button" onClick={() => show(f)}>Preview</button>
          </li>
        ))}
      </ul>
      {preview && (
        <figure class="preview">
          <figcaption>Preview of {preview.name} (scripts and forms disabled) <button type="button" onClick={() => setPreview(null)}>Close preview</button></figcaption>
          {/* An empty sandbox: no scripts, no forms, an opaque origin, no top navigation. */}
          <iframe title={`Preview of ${preview.name}`} sandbox="" referrerpolicy="no-referrer" srcdoc={preview.html} />
        </figure>
      )}
    </div>
  );
}

function LinkDetail({ link, onChanged }) {
  const [reply, setReply] = useState(null);
  const [busy, setBusy] = useState(false);
  const act = async (action) => {
    setBusy(true);
    try {
      const r = await api('POST', phasePath(link.id, action));
      setReply({ ok: true, action, body: r });
    } catch (e) {
      setReply({ ok: false, action, body: e.status ? { status: e.status, message: e.message } : { message: e.message } });
    } finally {
      setBusy(false);
      onChanged();
    }
  };
  return (
    <article class="card link-detail" aria-labelledby="link-title">
      <h2 id="link-title" class="url">{link.initial_url}</h2>
      <dl class="props">
        <dt>Status</dt><dd><StatusBadge status={link.status} /></dd>
        <dt>Current phase</dt><dd>{link.current_phase || <span class="muted">none</span>}</dd>
        <dt>Id</dt><dd><code>{link.id}</code></dd>
        <dt>Updated</dt><dd>{formatDate(link.updated)}</dd>
      </dl>
      {link.error_message && <div class="alert error" role="status"><strong>Error:</strong> {link.error_message}</div>}
      <h3>Completed phases</h3>
      <Timeline link={link} />
      <h3>Phase results</h3>
      {link.phase_results && Object.keys(link.phase_results).length
        ? <pre class="json">{JSON.stringify(link.phase_results, null, 2)}</pre>
        : <p class="muted">None yet.</p>}
      <div class="actions">
        <button type="button" class="primary" disabled={busy} onClick={() => act('advance')}>Advance</button>
        <button type="button" disabled={busy} onClick={() => act('rerun')}>Rerun</button>
      </div>
      {reply && (
        <div class={'reply ' + (reply.ok ? 'ok' : 'failed')} role="status">
          <strong>{reply.action} {reply.ok ? 'succeeded' : 'failed'}</strong>
          <pre class="json">{JSON.stringify(reply.body, null, 2)}</pre>
        </div>
      )}
      <h3>Stored page</h3>
      <StoredPages link={link} />
    </article>
  );
}

// A list page with one live change (create, update or delete of a record) applied.
function applyChange(l, { action, record }, page, statusFilter) {
  if (!l) return l;
  if (action === 'delete') return { ...l, items: l.items.filter((x) => x.id !== record.id) };
  const i = l.items.findIndex((x) => x.id === record.id);
  if (i >= 0) return { ...l, items: l.items.map((x) => (x.id === record.id ? record : x)) };
  if (action === 'create' && page === 1 && !statusFilter) return { ...l, items: [record, ...l.items].slice(0, l.perPage), totalItems: l.totalItems + 1 };
  return l;
}

export function Links() {
  const [page, setPage] = useState(1);
  const [statusFilter, setStatusFilter] = useState('');
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const [selectedId, setSelectedId] = useState(null);
  const [tick, setTick] = useState(0);
  const [live, setLive] = useState(realtime.state);
  const reloadTimer = useRef(0);
  // Coalesces many refresh requests (one per advance) into one reload.
  const reload = () => {
    clearTimeout(reloadTimer.current);
    reloadTimer.current = setTimeout(() => setTick((t) => t + 1), 150);
  };

  // Live changes that arrive while a page is loading are kept and applied on top of it: the page
  // was read before them, and would otherwise put the older rows back.
  const changesDuringLoad = useRef(null);
  useEffect(() => {
    let alive = true;
    const seen = [];
    changesDuringLoad.current = seen;
    listRecords('links', { page, perPage: 25, sort: '-created', filter: statusFilter ? `status = '${statusFilter}'` : '' })
      .then((r) => {
        if (!alive) return;
        if (changesDuringLoad.current === seen) changesDuringLoad.current = null;
        setList(seen.reduce((l, change) => applyChange(l, change, page, statusFilter), r));
        setError(null);
      })
      .catch((e) => alive && setError(e));
    return () => { alive = false; };
  }, [page, statusFilter, tick]);

  useEffect(() => {
    const offState = realtime.onState(setLive);
    const off = realtime.subscribe('links', (change) => {
      if (!change.record) return;
      if (changesDuringLoad.current) changesDuringLoad.current.push(change);
      setList((l) => applyChange(l, change, page, statusFilter));
    });
    return () => { off(); offState(); };
  }, [page, statusFilter]);

  const selected = list && list.items.find((x) => x.id === selectedId);
  // On a narrow screen the detail sits below the list: bring it into view.
  useEffect(() => {
    if (!selectedId || matchMedia('(min-width: 801px)').matches) return;
    const el = document.getElementById('link-title');
    if (el) el.scrollIntoView({ block: 'start' });
  }, [selectedId]);
  // Without live updates, the view refreshes itself after its own actions.
  const afterAction = () => { if (live !== 'live') reload(); };

  return (
    <div class="links-page">
      <div class="page-head">
        <h1>Links</h1>
        <LiveIndicator state={live} onRefresh={() => setTick((t) => t + 1)} />
      </div>
      <div class="grid-2">
        <BulkAdd onAdded={reload} />
        <AdvanceAll onStep={afterAction} />
      </div>
      <Alert error={error} />
      <div class="split wide-detail">
        <section class="content" aria-label="All links">
          <div class="toolbar">
            <label>Status{' '}
              <select value={statusFilter} onChange={(e) => { setStatusFilter(e.currentTarget.value); setPage(1); }}>
                <option value="">any</option>
                {['pending', 'processing', 'completed', 'failed'].map((s) => <option value={s}>{s}</option>)}
              </select>
            </label>
            <span class="muted">{list ? `${list.totalItems} link(s)` : 'Loading…'}</span>
          </div>
          {list && (
            <div class="table-wrap">
              <table class="links-table">
                <caption class="sr-only">Links, newest first</caption>
                <thead><tr><th scope="col">Status</th><th scope="col">Address</th><th scope="col">Current phase</th><th scope="col">Updated</th></tr></thead>
                <tbody>
                  {list.items.length === 0 && <tr><td colSpan={4} class="muted">No links yet. Add some above.</td></tr>}
                  {list.items.map((l) => (
                    <tr class={'clickable' + (l.id === selectedId ? ' selected' : '')} tabIndex={0} data-id={l.id}
                      aria-selected={l.id === selectedId} onClick={() => setSelectedId(l.id)}
                      onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), setSelectedId(l.id))}>
                      <td><StatusBadge status={l.status} /></td>
                      <td class="url">{l.initial_url}</td>
                      <td>{l.current_phase}</td>
                      <td class="small">{formatDate(l.updated)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          {list && <Pager page={list.page} totalPages={list.totalPages} onPage={setPage} label="Link pages" />}
        </section>
        <section class="detail" aria-label="Selected link">
          {selected ? <LinkDetail link={selected} onChanged={afterAction} /> : <p class="muted">Choose a link to see its phases.</p>}
        </section>
      </div>
    </div>
  );
}
