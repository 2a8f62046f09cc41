// Small building blocks shared by the pages: labelled fields with their errors, alerts, a pager,
// a JSON editor that validates as you type, a modal dialog and the hash route.
import { useEffect, useRef, useState } from 'preact/hooks';

let seq = 0;
export function useId(prefix = 'f') {
  const ref = useRef('');
  if (!ref.current) ref.current = `${prefix}-${++seq}`;
  return ref.current;
}

// The part of the location after "#", split at "/", and its query.
export function useRoute() {
  const read = () => {
    const raw = location.hash.replace(/^#/, '') || '/';
    const [path, query = ''] = raw.split('?');
    return { path, parts: path.split('/').filter(Boolean).map(decodeURIComponent), query: new URLSearchParams(query) };
  };
  const [route, setRoute] = useState(read);
  useEffect(() => {
    const on = () => setRoute(read());
    addEventListener('hashchange', on);
    on(); // a change made before the listener existed (a redirect during the first render)
    return () => removeEventListener('hashchange', on);
  }, []);
  return route;
}

export function navigate(path) {
  location.hash = '#' + path;
}

export function Field({ label, id, error, hint, children, inline }) {
  return (
    <div class={'field' + (error ? ' has-error' : '') + (inline ? ' inline' : '')}>
      <label for={id}>{label}</label>
      {children}
      {hint && <small class="hint" id={id + '-hint'}>{hint}</small>}
      {error && <small class="error" id={id + '-error'} role="alert">{error}</small>}
    </div>
  );
}

// aria attributes of a control inside Field.
export function described(id, error, hint) {
  const ids = [hint && id + '-hint', error && id + '-error'].filter(Boolean).join(' ');
  return { id, 'aria-invalid': error ? 'true' : undefined, 'aria-describedby': ids || undefined };
}

export function Alert({ error, kind = 'error', children }) {
  const text = children || (error && (error.message || String(error)));
  if (!text) return null;
  return <div class={'alert ' + kind} role={kind === 'error' ? 'alert' : 'status'}>{text}</div>;
}

export function Pager({ page, totalPages, onPage, label = 'Pages' }) {
  if (!totalPages || totalPages <= 1) return null;
  return (
    <nav class="pager" aria-label={label}>
      <button type="button" disabled={page <= 1} onClick={() => onPage(page - 1)}>Previous</button>
      <span aria-live="polite">Page {page} of {totalPages}</span>
      <button type="button" disabled={page >= totalPages} onClick={() => onPage(page + 1)}>Next</button>
    </nav>
  );
}

// Text of a JSON value for editing; "" for undefined.
export function jsonText(v) {
  return v === undefined ? '' : JSON.stringify(v, null, 2);
}

// A textarea holding JSON. onChange(text, parsed, valid); an empty text is valid (null).
export function JsonEditor({ id, value, onChange, error, rows = 6, label }) {
  const [problem, setProblem] = useState('');
  const check = (text) => {
    if (text.trim() === '') {
      setProblem('');
      onChange(text, null, true);
      return;
    }
    try {
      const parsed = JSON.parse(text);
      setProblem('');
      onChange(text, parsed, true);
    } catch (e) {
      setProblem('Invalid JSON: ' + e.message);
      onChange(text, undefined, false);
    }
  };
  const shown = error || problem;
  return (
    <Field label={label} id={id} error={shown}>
      <textarea class="mono" rows={rows} spellcheck={false} value={value}
        onInput={(e) => check(e.currentTarget.value)} {...described(id, shown)} />
    </Field>
  );
}

// A modal dialog (native <dialog>: focus stays inside, Escape closes it).
export function Dialog({ title, onClose, children, wide }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    const prev = document.activeElement;
    return () => prev && prev.focus && prev.focus();
  }, []);
  return (
    <dialog ref={ref} class={wide ? 'wide' : ''} aria-labelledby="dialog-title"
      onCancel={(e) => { e.preventDefault(); onClose(); }}>
      <header>
        <h2 id="dialog-title">{title}</h2>
        <button type="button" class="icon" aria-label="Close" onClick={onClose}>×</button>
      </header>
      <div class="dialog-body">{children}</div>
    </dialog>
  );
}

export function StatusBadge({ status }) {
  const s = status || 'none';
  return <span class={'badge status-' + s}>{status || '—'}</span>;
}

export function formatDate(s) {
  if (!s) return '';
  const d = new Date(s.replace(' ', 'T'));
  return isNaN(d) ? s : d.toLocaleString();
}

// Runs fn over items with at most `limit` at a time; onEach after each settles.
export async function runPool(items, limit, fn, onEach) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      let ok = true;
      let result;
      try {
        result = await fn(items[i], i);
      } catch (e) {
        ok = false;
        result = e;
      }
      if (onEach) onEach(ok, result, i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

// Live state of the realtime connection, or a refresh button when there is none.
export function LiveIndicator({ state, onRefresh }) {
  if (state === 'live') return <span class="live" role="status">● Live</span>;
  return (
    <span class="live off">
      {state === 'connecting' ? 'Connecting…' : 'Live updates unavailable'}
      {' '}<button type="button" onClick={onRefresh}>Refresh</button>
    </span>
  );
}
