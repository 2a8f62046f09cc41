// Settings: log retention and minimum level, rate limits, trusted proxy headers, token durations.
import { useEffect, useState } from 'preact/hooks';
import { api, fieldErrors } from '../api.js';
import { Alert, Field, described } from '../ui.jsx';

function NumberField({ label, id, value, onChange, error, hint, min = 0 }) {
  return (
    <Field label={label} id={id} error={error} hint={hint}>
      <input type="number" min={min} step="1" value={value} required
        onInput={(e) => onChange(e.currentTarget.value === '' ? '' : Number(e.currentTarget.value))} {...described(id, error, !!hint)} />
    </Field>
  );
}

function Check({ label, id, checked, onChange }) {
  return (
    <Field label={label} id={id} inline>
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
    </Field>
  );
}

export function Settings() {
  const [s, setS] = useState(null);
  const [headers, setHeaders] = useState('');
  const [error, setError] = useState(null);
  const [errors, setErrors] = useState({});
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = (v) => {
    setS(v);
    setHeaders((v.trustedProxy.headers || []).join(', '));
  };
  useEffect(() => { api('GET', '/api/settings').then(load).catch(setError); }, []);
  if (!s) return <div><h1>Settings</h1><Alert error={error} />{!error && <p role="status">Loading…</p>}</div>;

  const set = (group, key) => (v) => { setSaved(false); setS((o) => ({ ...o, [group]: { ...o[group], [key]: v } })); };
  const setRule = (i, key, v) => set('rateLimits', 'rules')(s.rateLimits.rules.map((r, j) => (j === i ? { ...r, [key]: v } : r)));
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setErrors({});
    const body = { ...s, trustedProxy: { ...s.trustedProxy, headers: headers.split(',').map((h) => h.trim()).filter(Boolean) } };
    try {
      load(await api('PATCH', '/api/settings', { body }));
      setSaved(true);
    } catch (err) {
      setError(err);
      setErrors(fieldErrors(err));
    } finally {
      setBusy(false);
    }
  };
  const err = (k) => errors[k];
  return (
    <form onSubmit={submit} class="settings">
      <div class="page-head">
        <h1>Settings</h1>
        <button type="submit" class="primary" disabled={busy}>Save settings</button>
      </div>
      <Alert error={error} />
      {saved && <Alert kind="ok">Settings saved.</Alert>}
      <fieldset class="card">
        <legend>Logs</legend>
        <NumberField label="Keep logs for (days)" id="set-maxdays" value={s.logs.maxDays} onChange={set('logs', 'maxDays')} error={err('logs.maxDays')} hint="0 keeps no logs." />
        <Field label="Lowest level kept" id="set-minlevel" error={err('logs.minLevel')}>
          <select id="set-minlevel" value={s.logs.minLevel} onChange={(e) => set('logs', 'minLevel')(Number(e.currentTarget.value))}>
            {![-4, 0, 4, 8].includes(s.logs.minLevel) && <option value={s.logs.minLevel}>{s.logs.minLevel}</option>}
            <option value={-4}>debug</option><option value={0}>info</option><option value={4}>warn</option><option value={8}>error</option>
          </select>
        </Field>
        <Check label="Log client addresses" id="set-logip" checked={s.logs.logIP} onChange={set('logs', 'logIP')} />
        <Check label="Log account ids" id="set-logauth" checked={s.logs.logAuthId} onChange={set('logs', 'logAuthId')} />
      </fieldset>
      <fieldset class="card">
        <legend>Rate limits</legend>
        <Check label="Limit requests" id="set-rl" checked={s.rateLimits.enabled} onChange={set('rateLimits', 'enabled')} />
        {s.rateLimits.rules.map((r, i) => (
          <div class="rule-line" role="group" aria-label={`Rule ${i + 1}`}>
            <Field label="Label" id={`set-rl-${i}-label`} error={err(`rateLimits.rules.${i}.label`)} hint="A path prefix such as /api/ or a method and path">
              <input value={r.label} onInput={(e) => setRule(i, 'label', e.currentTarget.value)} {...described(`set-rl-${i}-label`, err(`rateLimits.rules.${i}.label`), true)} />
            </Field>
            <NumberField label="Most requests" id={`set-rl-${i}-max`} value={r.maxRequests} min={1} onChange={(v) => setRule(i, 'maxRequests', v)} error={err(`rateLimits.rules.${i}.maxRequests`)} />
            <NumberField label="Per seconds" id={`set-rl-${i}-dur`} value={r.duration} min={1} onChange={(v) => setRule(i, 'duration', v)} error={err(`rateLimits.rules.${i}.duration`)} />
            <button type="button" class="danger small" onClick={() => set('rateLimits', 'rules')(s.rateLimits.rules.filter((_, j) => j !== i))}>Remove rule</button>
          </div>
        ))}
        <button type="button" onClick={() => set('rateLimits', 'rules')([...s.rateLimits.rules, { label: '', maxRequests: 300, duration: 10 }])}>Add rule</button>
      </fieldset>
      <fieldset class="card">
        <legend>Trusted proxy</legend>
        <Field label="Headers with the client address (comma-separated)" id="set-proxy" error={err('trustedProxy.headers')} hint="e.g. X-Forwarded-For. Empty: the connection's address is used.">
          <input value={headers} onInput={(e) => { setSaved(false); setHeaders(e.currentTarget.value); }} {...described('set-proxy', err('trustedProxy.headers'), true)} />
        </Field>
        <Check label="Use the leftmost address" id="set-leftmost" checked={s.trustedProxy.useLeftmostIP} onChange={set('trustedProxy', 'useLeftmostIP')} />
      </fieldset>
      <fieldset class="card">
        <legend>Token durations (seconds)</legend>
        <NumberField label="Superuser sign-in" id="set-tok-su" min={1} value={s.tokens.superuserAuthDuration} onChange={set('tokens', 'superuserAuthDuration')} error={err('tokens.superuserAuthDuration')} />
        <NumberField label="Account sign-in" id="set-tok-auth" min={1} value={s.tokens.authDuration} onChange={set('tokens', 'authDuration')} error={err('tokens.authDuration')} />
        <NumberField label="File access" id="set-tok-file" min={1} value={s.tokens.fileDuration} onChange={set('tokens', 'fileDuration')} error={err('tokens.fileDuration')} />
      </fieldset>
    </form>
  );
}
