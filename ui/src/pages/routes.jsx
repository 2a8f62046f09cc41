// Routes: the domain routes of fetcher_router (domain, fetcher, JSON config checked before saving).
import { useEffect, useState } from 'preact/hooks';
import { api, fieldErrors, listRecords } from '../api.js';
import { Alert, Field, JsonEditor, described, formatDate, jsonText, useId } from '../ui.jsx';

const path = '/api/collections/fetcher_router/records';

function RouteForm({ route, fetchers, onSaved, onCancel }) {
  const isNew = !route;
  const [domain, setDomain] = useState(route ? route.domain : '');
  const [fetcher, setFetcher] = useState(route ? route.fetcher : fetchers.includes('direct_access') ? 'direct_access' : fetchers[0] || '');
  const [config, setConfig] = useState(route ? jsonText(route.fetcher_config ?? undefined) : '');
  const [configValue, setConfigValue] = useState(route ? route.fetcher_config ?? null : null);
  const [configOk, setConfigOk] = useState(true);
  const [errors, setErrors] = useState({});
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const id = useId('route');

  const submit = async (e) => {
    e.preventDefault();
    if (!configOk) {
      setErrors({ fetcher_config: 'The configuration is not valid JSON.' });
      return;
    }
    setBusy(true);
    setError(null);
    setErrors({});
    try {
      const body = { domain: domain.trim(), fetcher, fetcher_config: configValue };
      const saved = await api(isNew ? 'POST' : 'PATCH', isNew ? path : `${path}/${route.id}`, { body });
      onSaved(saved);
    } catch (err) {
      setError(err);
      setErrors(fieldErrors(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="card" onSubmit={submit} aria-labelledby={id + '-h'}>
      <h2 id={id + '-h'}>{isNew ? 'New route' : `Edit route ${route.domain}`}</h2>
      <Alert error={error} />
      <Field label="Domain" id={id + '-domain'} error={errors.domain} hint={'A host name such as example.com ("www." is dropped), or * for every other domain.'}>
        <input value={domain} required onInput={(e) => setDomain(e.currentTarget.value)} {...described(id + '-domain', errors.domain, true)} />
      </Field>
      <Field label="Fetcher" id={id + '-fetcher'} error={errors.fetcher}>
        <select value={fetcher} onChange={(e) => setFetcher(e.currentTarget.value)} {...described(id + '-fetcher', errors.fetcher)}>
          {fetchers.map((f) => <option value={f}>{f}</option>)}
        </select>
      </Field>
      <JsonEditor id={id + '-config'} label="Fetcher configuration (JSON, optional)" value={config} error={errors.fetcher_config}
        onChange={(t, parsed, ok) => { setConfig(t); setConfigOk(ok); if (ok) setConfigValue(parsed); }} />
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !configOk}>{isNew ? 'Create route' : 'Save route'}</button>
        {onCancel && <button type="button" onClick={onCancel}>Cancel</button>}
      </div>
    </form>
  );
}

export function Routes() {
  const [routes, setRoutes] = useState([]);
  const [fetchers, setFetchers] = useState([]);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(null); // null | 'new' | record
  const [tick, setTick] = useState(0);
  useEffect(() => {
    api('GET', '/api/collections/fetcher_router')
      .then((c) => {
        const f = c.fields.find((x) => x.name === 'fetcher');
        setFetchers((f && f.values) || []);
      })
      .catch(setError);
  }, []);
  useEffect(() => {
    listRecords('fetcher_router', { perPage: 500, sort: 'domain' })
      .then((r) => { setRoutes(r.items); setError(null); })
      .catch(setError);
  }, [tick]);
  const remove = async (r) => {
    if (!confirm(`Delete the route for ${r.domain}?`)) return;
    try {
      await api('DELETE', `${path}/${r.id}`);
      setTick((t) => t + 1);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div>
      <div class="page-head">
        <h1>Routes</h1>
        <button type="button" class="primary" onClick={() => setEditing('new')}>New route</button>
      </div>
      <p class="muted">Each link's domain picks the fetcher that downloads it; the route with domain <code>*</code> takes every domain without its own.</p>
      <Alert error={error} />
      {editing && (
        <RouteForm key={editing === 'new' ? 'new' : editing.id} route={editing === 'new' ? null : editing} fetchers={fetchers}
          onSaved={() => { setEditing(null); setTick((t) => t + 1); }} onCancel={() => setEditing(null)} />
      )}
      <div class="table-wrap">
        <table>
          <caption class="sr-only">Domain routes</caption>
          <thead><tr><th scope="col">Domain</th><th scope="col">Fetcher</th><th scope="col">Configuration</th><th scope="col">Updated</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
          <tbody>
            {routes.length === 0 && <tr><td colSpan={5} class="muted">No routes: links cannot be fetched until a route (or the * route) exists.</td></tr>}
            {routes.map((r) => (
              <tr>
                <td><code>{r.domain}</code></td>
                <td>{r.fetcher}</td>
                <td class="mono small">{r.fetcher_config == null ? '' : JSON.stringify(r.fetcher_config)}</td>
                <td class="small">{formatDate(r.updated)}</td>
                <td class="row-actions">
                  <button type="button" class="small" onClick={() => setEditing(r)}>Edit</button>
                  <button type="button" class="small danger" onClick={() => remove(r)}>Delete</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
