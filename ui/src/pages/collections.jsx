// Collections: the list, each one's schema (fields, options, rules) and records, and the form
// that creates, changes or deletes a collection.
import { useEffect, useState } from 'preact/hooks';
import { api, fieldErrors } from '../api.js';
import { Alert, Dialog, Field, described, navigate, useId } from '../ui.jsx';
import { RecordsBrowser } from './records.jsx';

const fieldTypes = ['text', 'number', 'bool', 'email', 'url', 'select', 'json', 'relation', 'file', 'autodate'];
const ruleNames = ['listRule', 'viewRule', 'createRule', 'updateRule', 'deleteRule'];
const skipKeys = new Set(['id', 'name', 'type', 'system', 'hidden', 'presentable']);

function Schema({ collection }) {
  return (
    <section aria-label={`Schema of ${collection.name}`}>
      <div class="table-wrap">
        <table>
          <caption class="sr-only">Fields</caption>
          <thead><tr><th scope="col">Field</th><th scope="col">Type</th><th scope="col">Options</th></tr></thead>
          <tbody>
            {collection.fields.map((f) => (
              <tr>
                <td><code>{f.name}</code>{f.system && <span class="tag">system</span>}{f.hidden && <span class="tag">hidden</span>}</td>
                <td>{f.type}</td>
                <td class="mono small">
                  {Object.entries(f).filter(([k]) => !skipKeys.has(k)).map(([k, v]) => `${k}: ${JSON.stringify(v)}`).join(' · ')}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <h3>Rules</h3>
      <dl class="rules">
        {ruleNames.map((r) => (
          <>
            <dt>{r}</dt>
            <dd>{collection[r] === null ? <em>superusers only</em> : collection[r] === '' ? <em>everyone</em> : <code>{collection[r]}</code>}</dd>
          </>
        ))}
      </dl>
      {collection.indexes && collection.indexes.length > 0 && (
        <>
          <h3>Indexes</h3>
          <ul class="mono small">{collection.indexes.map((i) => <li>{i}</li>)}</ul>
        </>
      )}
    </section>
  );
}

function newField() {
  return { name: '', type: 'text', required: false };
}

function FieldRow({ field, index, onChange, onRemove, collections, error }) {
  const id = useId('cf');
  const set = (k, v) => onChange({ ...field, [k]: v });
  const locked = field.system;
  return (
    <fieldset class="field-row">
      <legend>Field {index + 1}{field.name ? `: ${field.name}` : ''}</legend>
      <Field label="Name" id={id + '-name'} error={error && error.name}>
        <input value={field.name} disabled={locked} required onInput={(e) => set('name', e.currentTarget.value)} {...described(id + '-name', error && error.name)} />
      </Field>
      <Field label="Type" id={id + '-type'}>
        <select id={id + '-type'} value={field.type} disabled={locked || !!field.id} onChange={(e) => set('type', e.currentTarget.value)}>
          {(fieldTypes.includes(field.type) ? fieldTypes : [field.type, ...fieldTypes]).map((t) => <option value={t}>{t}</option>)}
        </select>
      </Field>
      {field.type !== 'autodate' && (
        <Field label="Required" id={id + '-req'} inline>
          <input id={id + '-req'} type="checkbox" disabled={locked} checked={!!field.required} onChange={(e) => set('required', e.currentTarget.checked)} />
        </Field>
      )}
      {field.type === 'select' && (
        <Field label="Values (comma-separated)" id={id + '-values'} error={error && error.values}>
          <input id={id + '-values'} value={(field.values || []).join(', ')}
            onInput={(e) => set('values', e.currentTarget.value.split(',').map((s) => s.trim()).filter(Boolean))} />
        </Field>
      )}
      {(field.type === 'select' || field.type === 'relation' || field.type === 'file') && (
        <Field label="Most values" id={id + '-max'}>
          <input id={id + '-max'} type="number" min="1" value={field.maxSelect || 1} onInput={(e) => set('maxSelect', Number(e.currentTarget.value) || 1)} />
        </Field>
      )}
      {field.type === 'relation' && (
        <Field label="Related collection" id={id + '-rel'} error={error && error.collectionId}>
          <select id={id + '-rel'} value={field.collectionId || ''} onChange={(e) => set('collectionId', e.currentTarget.value)}>
            <option value="">—</option>
            {collections.map((c) => <option value={c.id}>{c.name}</option>)}
          </select>
        </Field>
      )}
      {field.type === 'autodate' && (
        <>
          <Field label="Set on create" id={id + '-oc'} inline>
            <input id={id + '-oc'} type="checkbox" checked={!!field.onCreate} onChange={(e) => set('onCreate', e.currentTarget.checked)} />
          </Field>
          <Field label="Set on update" id={id + '-ou'} inline>
            <input id={id + '-ou'} type="checkbox" checked={!!field.onUpdate} onChange={(e) => set('onUpdate', e.currentTarget.checked)} />
          </Field>
        </>
      )}
      {!locked && <button type="button" class="danger small" onClick={onRemove}>Remove field</button>}
    </fieldset>
  );
}

function CollectionForm({ collection, collections, onSaved, onCancel }) {
  const isNew = !collection;
  const [name, setName] = useState(collection ? collection.name : '');
  const [fields, setFields] = useState(() => (collection ? collection.fields.map((f) => ({ ...f })) : [newField()]));
  const [rules, setRules] = useState(() => Object.fromEntries(ruleNames.map((r) => [r, collection ? collection[r] : null])));
  const [error, setError] = useState(null);
  const [errors, setErrors] = useState({});
  const [busy, setBusy] = useState(false);
  const [raw, setRaw] = useState({});

  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setErrors({});
    const body = { name: name.trim(), fields, ...rules };
    if (isNew) body.type = 'base';
    try {
      const saved = await api(isNew ? 'POST' : 'PATCH', '/api/collections' + (isNew ? '' : '/' + encodeURIComponent(collection.id)), { body });
      onSaved(saved);
    } catch (err) {
      setError(err);
      setErrors(err.data || {});
      setRaw(fieldErrors(err));
    } finally {
      setBusy(false);
    }
  };
  const nameId = useId('cname');
  const fieldErr = (i) => {
    const f = errors.fields && errors.fields[i];
    if (!f) return undefined;
    return Object.fromEntries(Object.entries(f).map(([k, v]) => [k, v && v.message]));
  };
  return (
    <form onSubmit={submit}>
      <Alert error={error} />
      <Field label="Name" id={nameId} error={raw.name}>
        <input value={name} required disabled={collection && collection.system} onInput={(e) => setName(e.currentTarget.value)} {...described(nameId, raw.name)} />
      </Field>
      <h3>Fields</h3>
      {fields.map((f, i) => (
        <FieldRow field={f} index={i} collections={collections} error={fieldErr(i)}
          onChange={(nf) => setFields((old) => old.map((x, j) => (j === i ? nf : x)))}
          onRemove={() => setFields((old) => old.filter((_, j) => j !== i))} />
      ))}
      {raw.fields && <Alert>{raw.fields}</Alert>}
      <button type="button" onClick={() => setFields((old) => [...old, newField()])}>Add field</button>
      <h3>Rules</h3>
      <p class="muted small">A locked rule admits superusers only; an empty rule admits everyone; otherwise a filter expression.</p>
      {ruleNames.map((r) => (
        <RuleInput name={r} value={rules[r]} error={raw[r]} onChange={(v) => setRules((o) => ({ ...o, [r]: v }))} />
      ))}
      <div class="actions">
        <button class="primary" type="submit" disabled={busy}>{isNew ? 'Create collection' : 'Save changes'}</button>
        <button type="button" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  );
}

function RuleInput({ name, value, onChange, error }) {
  const id = useId('rule');
  const locked = value === null;
  return (
    <div class="rule-row">
      <Field label={name} id={id} error={error}>
        <input class="mono" value={locked ? '' : value} disabled={locked} placeholder={locked ? 'superusers only' : 'everyone'}
          onInput={(e) => onChange(e.currentTarget.value)} {...described(id, error)} />
      </Field>
      <label class="lock"><input type="checkbox" checked={locked} onChange={(e) => onChange(e.currentTarget.checked ? null : '')} /> superusers only</label>
    </div>
  );
}

export function Collections({ route }) {
  const [collections, setCollections] = useState([]);
  const [error, setError] = useState(null);
  const [tick, setTick] = useState(0);
  const [form, setForm] = useState(null); // null | 'new' | collection
  const selectedName = route.parts[1];
  const tab = route.parts[2] === 'schema' ? 'schema' : 'records';

  useEffect(() => {
    api('GET', '/api/collections', { query: { perPage: 500, sort: 'name' } })
      .then((reply) => { setCollections(reply.items || reply); setError(null); })
      .catch(setError);
  }, [tick]);

  const selected = collections.find((c) => c.name === selectedName) || null;
  const remove = async () => {
    const typed = prompt(`Type the collection's name to delete it with all its records: ${selected.name}`);
    if (typed !== selected.name) return;
    try {
      await api('DELETE', '/api/collections/' + encodeURIComponent(selected.id));
      setCollections((cs) => cs.filter((c) => c.id !== selected.id));
      navigate('/collections');
      setTick((t) => t + 1);
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div class="split">
      <aside class="side-list" aria-label="Collections">
        <div class="side-head">
          <h1>Collections</h1>
          <button type="button" class="primary small" onClick={() => setForm('new')}>New</button>
        </div>
        <ul>
          {collections.map((c) => (
            <li><a href={`#/collections/${encodeURIComponent(c.name)}`} aria-current={c === selected ? 'page' : undefined}>
              {c.name}{c.system && <span class="tag">system</span>}
            </a></li>
          ))}
        </ul>
      </aside>
      <section class="content">
        <Alert error={error} />
        {!selected && <p class="muted">Choose a collection.</p>}
        {selected && (
          <>
            <div class="page-head">
              <h2>{selected.name} <small class="muted">{selected.type}</small></h2>
              <div class="actions">
                <button type="button" onClick={() => setForm(selected)}>Edit collection</button>
                {!selected.system && <button type="button" class="danger" onClick={remove}>Delete</button>}
              </div>
            </div>
            <nav class="tabs" aria-label="Collection views">
              <a href={`#/collections/${encodeURIComponent(selected.name)}`} aria-current={tab === 'records' ? 'page' : undefined}>Records</a>
              <a href={`#/collections/${encodeURIComponent(selected.name)}/schema`} aria-current={tab === 'schema' ? 'page' : undefined}>Schema</a>
            </nav>
            {tab === 'schema' ? <Schema collection={selected} /> : <RecordsBrowser collection={selected} />}
          </>
        )}
      </section>
      {form && (
        <Dialog wide title={form === 'new' ? 'New collection' : `Edit ${form.name}`} onClose={() => setForm(null)}>
          <CollectionForm collection={form === 'new' ? null : form} collections={collections}
            onSaved={(saved) => { setForm(null); setTick((t) => t + 1); navigate('/collections/' + encodeURIComponent(saved.name)); }}
            onCancel={() => setForm(null)} />
        </Dialog>
      )}
    </div>
  );
}
