// The records browser of one collection (paging, sort, filter) and the record form generated
// from the collection's field types.
import { useEffect, useState } from 'preact/hooks';
import { api, fieldErrors, fileURL, listRecords } from '../api.js';
import { Alert, Dialog, Field, JsonEditor, Pager, described, formatDate, jsonText, useId } from '../ui.jsx';

const systemOnly = new Set(['autodate']);

// Fields a form edits (not the id of an existing record, not autodates, not hidden secrets).
function editableFields(collection, isNew) {
  return collection.fields.filter((f) => {
    if (systemOnly.has(f.type)) return false;
    if (f.name === 'id') return isNew;
    if (f.name === 'tokenKey') return false;
    return true;
  });
}

function shortValue(v) {
  if (v === null || v === undefined || v === '') return '';
  if (Array.isArray(v)) return v.map(shortValue).join(', ');
  if (typeof v === 'object') return JSON.stringify(v);
  const s = String(v);
  return s.length > 80 ? s.slice(0, 77) + '…' : s;
}

// Picks records of another collection for a relation field.
function RelationPicker({ id, field, value, onChange, error }) {
  const multiple = (field.maxSelect || 1) > 1;
  const chosen = Array.isArray(value) ? value : value ? [value] : [];
  const [query, setQuery] = useState('');
  const [found, setFound] = useState([]);
  const [problem, setProblem] = useState(null);
  useEffect(() => {
    let live = true;
    const t = setTimeout(async () => {
      try {
        const q = query.trim().replace(/['\\]/g, '');
        const reply = await listRecords(field.collectionId, {
          perPage: 10, sort: '-created', skipTotal: 1, filter: q ? `id ~ '${q}'` : '',
        });
        if (live) { setFound(reply.items); setProblem(null); }
      } catch (e) {
        if (live) setProblem(e);
      }
    }, 200);
    return () => { live = false; clearTimeout(t); };
  }, [query]);
  const pick = (rid) => {
    if (multiple) onChange(chosen.includes(rid) ? chosen.filter((x) => x !== rid) : [...chosen, rid]);
    else onChange(chosen[0] === rid ? '' : rid);
  };
  const label = (r) => {
    const text = Object.entries(r).find(([k, v]) => typeof v === 'string' && v && !['id', 'collectionId', 'collectionName', 'created', 'updated'].includes(k));
    return text ? `${r.id} · ${shortValue(text[1])}` : r.id;
  };
  return (
    <Field label={field.name} id={id} error={error} hint={`Related records (${multiple ? 'several' : 'one'}). Search by id.`}>
      <div class="chips" aria-live="polite">
        {chosen.length === 0 && <span class="muted">None chosen</span>}
        {chosen.map((rid) => (
          <span class="chip">{rid} <button type="button" aria-label={`Remove ${rid}`} onClick={() => pick(rid)}>×</button></span>
        ))}
      </div>
      <input type="search" placeholder="Search by id" value={query} onInput={(e) => setQuery(e.currentTarget.value)}
        {...described(id, error, true)} />
      <Alert error={problem} />
      <ul class="picker" role="listbox" aria-label={`Records for ${field.name}`} aria-multiselectable={multiple}>
        {found.map((r) => (
          <li role="option" aria-selected={chosen.includes(r.id)} tabIndex={0}
            onClick={() => pick(r.id)} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), pick(r.id))}>
            {label(r)}
          </li>
        ))}
      </ul>
    </Field>
  );
}

function FileInput({ id, field, record, value, onChange, files, onFiles, error }) {
  const multiple = (field.maxSelect || 1) > 1;
  const kept = Array.isArray(value) ? value : value ? [value] : [];
  return (
    <Field label={field.name} id={id} error={error} hint={multiple ? `Up to ${field.maxSelect} files.` : 'One file.'}>
      {record && kept.length > 0 && (
        <ul class="files">
          {kept.map((name) => (
            <li>
              <a href={fileURL(record.collectionName, record.id, name, { download: 1 })}>{name}</a>
              <button type="button" onClick={() => onChange(multiple ? kept.filter((n) => n !== name) : '')}>Remove</button>
            </li>
          ))}
        </ul>
      )}
      <input type="file" multiple={multiple} onChange={(e) => onFiles([...e.currentTarget.files])} {...described(id, error, true)} />
      {files && files.length > 0 && <small>{files.length} new file(s) to upload</small>}
    </Field>
  );
}

function FieldControl({ field, record, value, onChange, files, onFiles, error, onJsonValid }) {
  const id = useId('rec-' + field.name);
  const [text, setText] = useState(() => (field.type === 'json' ? jsonText(value) : ''));
  switch (field.type) {
    case 'bool':
      return (
        <Field label={field.name} id={id} error={error} inline>
          <input type="checkbox" checked={!!value} onChange={(e) => onChange(e.currentTarget.checked)} {...described(id, error)} />
        </Field>
      );
    case 'number':
      return (
        <Field label={field.name} id={id} error={error}>
          <input type="number" step="any" value={value ?? ''} required={field.required}
            onInput={(e) => onChange(e.currentTarget.value === '' ? null : Number(e.currentTarget.value))} {...described(id, error)} />
        </Field>
      );
    case 'select': {
      const multiple = (field.maxSelect || 1) > 1;
      if (multiple) {
        const list = Array.isArray(value) ? value : [];
        return (
          <Field label={field.name} id={id} error={error}>
            <select multiple value={list} onChange={(e) => onChange([...e.currentTarget.selectedOptions].map((o) => o.value))} {...described(id, error)}>
              {field.values.map((v) => <option value={v}>{v}</option>)}
            </select>
          </Field>
        );
      }
      return (
        <Field label={field.name} id={id} error={error}>
          <select value={value || ''} onChange={(e) => onChange(e.currentTarget.value)} {...described(id, error)}>
            <option value="">—</option>
            {field.values.map((v) => <option value={v}>{v}</option>)}
          </select>
        </Field>
      );
    }
    case 'json':
      return (
        <JsonEditor id={id} label={field.name} value={text} error={error}
          onChange={(t, parsed, valid) => { setText(t); onJsonValid(field.name, valid); if (valid) onChange(parsed); }} />
      );
    case 'relation':
      return <RelationPicker id={id} field={field} value={value} onChange={onChange} error={error} />;
    case 'file':
      return <FileInput id={id} field={field} record={record} value={value} onChange={onChange} files={files} onFiles={onFiles} error={error} />;
    case 'password':
      return (
        <Field label={field.name} id={id} error={error} hint={record ? 'Leave empty to keep the current password.' : undefined}>
          <input type="password" autocomplete="new-password" value={value || ''} onInput={(e) => onChange(e.currentTarget.value)} {...described(id, error, !!record)} />
        </Field>
      );
    case 'editor':
    case 'text':
      if ((field.max || 0) > 255 || field.type === 'editor') {
        return (
          <Field label={field.name} id={id} error={error}>
            <textarea rows={4} value={value || ''} onInput={(e) => onChange(e.currentTarget.value)} {...described(id, error)} />
          </Field>
        );
      }
    // falls through
    default: {
      const type = field.type === 'email' ? 'email' : field.type === 'url' ? 'url' : field.type === 'date' ? 'datetime-local' : 'text';
      return (
        <Field label={field.name} id={id} error={error}>
          <input type={type} value={value ?? ''} required={field.required && field.name !== 'id'}
            placeholder={field.name === 'id' ? 'generated when empty' : undefined}
            onInput={(e) => onChange(e.currentTarget.value)} {...described(id, error)} />
        </Field>
      );
    }
  }
}

// The create/update form of a record. onSaved(record) after a save, onDeleted() after a delete.
export function RecordForm({ collection, record, onSaved, onDeleted, onCancel }) {
  const isNew = !record;
  const fields = editableFields(collection, isNew);
  const [values, setValues] = useState(() => {
    const v = {};
    for (const f of fields) v[f.name] = record ? record[f.name] : f.type === 'bool' ? false : undefined;
    if (record) for (const f of fields) if (f.type === 'password') v[f.name] = '';
    return v;
  });
  const [files, setFiles] = useState({});
  const [invalidJson, setInvalidJson] = useState({});
  const [errors, setErrors] = useState({});
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const set = (name) => (v) => setValues((old) => ({ ...old, [name]: v }));

  const submit = async (e) => {
    e.preventDefault();
    if (Object.values(invalidJson).some(Boolean)) {
      setError(new Error('Fix the JSON fields before saving.'));
      return;
    }
    setBusy(true);
    setError(null);
    setErrors({});
    const data = {};
    for (const f of fields) {
      const v = values[f.name];
      if (f.type === 'password' && !v) continue;
      if (f.name === 'id' && !v) continue;
      if (v !== undefined) data[f.name] = v;
    }
    if (collection.type === 'auth' && values.password) data.passwordConfirm = values.password;
    const uploads = Object.entries(files).filter(([, list]) => list.length > 0);
    let body = data;
    if (uploads.length) {
      body = new FormData();
      body.append('@jsonPayload', JSON.stringify(data));
      for (const [name, list] of uploads) {
        const f = collection.fields.find((x) => x.name === name);
        const key = (f.maxSelect || 1) > 1 && record ? name + '+' : name;
        for (const file of list) body.append(key, file);
      }
    }
    try {
      const path = `/api/collections/${encodeURIComponent(collection.name)}/records` + (isNew ? '' : '/' + encodeURIComponent(record.id));
      const saved = await api(isNew ? 'POST' : 'PATCH', path, { body });
      onSaved(saved);
    } catch (err) {
      setError(err);
      setErrors(fieldErrors(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!confirm(`Delete record ${record.id}?`)) return;
    setBusy(true);
    try {
      await api('DELETE', `/api/collections/${encodeURIComponent(collection.name)}/records/${encodeURIComponent(record.id)}`);
      onDeleted();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    // The server's checks are the ones that count; its messages are shown beside the fields.
    <form class="record-form" onSubmit={submit} noValidate>
      <Alert error={error} />
      {record && <p class="muted">Id <code>{record.id}</code>{record.updated && <> · updated {formatDate(record.updated)}</>}</p>}
      {fields.map((f) => (
        <FieldControl key={f.name} field={f} record={record} value={values[f.name]} onChange={set(f.name)}
          files={files[f.name]} onFiles={(list) => setFiles((o) => ({ ...o, [f.name]: list }))}
          error={errors[f.name]} onJsonValid={(name, ok) => setInvalidJson((o) => ({ ...o, [name]: !ok }))} />
      ))}
      <div class="actions">
        <button class="primary" type="submit" disabled={busy}>{isNew ? 'Create' : 'Save'}</button>
        <button type="button" onClick={onCancel}>Cancel</button>
        {!isNew && <button type="button" class="danger" onClick={remove} disabled={busy}>Delete</button>}
      </div>
    </form>
  );
}

// Records of one collection with paging, sorting and a filter box.
export function RecordsBrowser({ collection }) {
  const [page, setPage] = useState(1);
  const [perPage, setPerPage] = useState(30);
  const [sort, setSort] = useState('-created');
  const [filterText, setFilterText] = useState('');
  const [filter, setFilter] = useState('');
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const [filterError, setFilterError] = useState('');
  const [editing, setEditing] = useState(null); // null | 'new' | record
  const [tick, setTick] = useState(0);
  const hasCreated = collection.fields.some((f) => f.name === 'created');
  const columns = collection.fields.filter((f) => !f.hidden && f.type !== 'password').slice(0, 7);

  useEffect(() => {
    setPage(1); setFilter(''); setFilterText(''); setSort(hasCreated ? '-created' : '');
  }, [collection.id]);

  useEffect(() => {
    let live = true;
    listRecords(collection.name, { page, perPage, sort, filter })
      .then((reply) => { if (live) { setList(reply); setError(null); setFilterError(''); } })
      .catch((e) => {
        if (!live) return;
        if (filter && e.status === 400) {
          // The server names no cause; the usual ones are these.
          setFilterError('The filter could not be applied: check the field names, the operators and the quoting of texts.');
          setList(null);
        }
        else setError(e);
      });
    return () => { live = false; };
  }, [collection.name, page, perPage, sort, filter, tick]);

  const sortBy = (name) => {
    setSort((s) => (s === name ? '-' + name : s === '-' + name ? '' : name));
  };
  const sortState = (name) => (sort === name ? 'ascending' : sort === '-' + name ? 'descending' : 'none');
  const fid = useId('filter');

  return (
    <section aria-label={`Records of ${collection.name}`}>
      <form class="toolbar" role="search" onSubmit={(e) => { e.preventDefault(); setPage(1); setFilter(filterText.trim()); }}>
        <Field label="Filter" id={fid} error={filterError} hint="e.g. status = 'completed' && created > '2025-01-01'">
          <input type="search" class="mono" value={filterText} onInput={(e) => setFilterText(e.currentTarget.value)} {...described(fid, filterError, true)} />
        </Field>
        <button type="submit">Apply</button>
        <button type="button" class="primary" onClick={() => setEditing('new')}>New record</button>
      </form>
      <Alert error={error} />
      {list && (
        <>
          <div class="table-wrap">
            <table>
              <caption class="sr-only">Records of {collection.name}, {list.totalItems} in total</caption>
              <thead>
                <tr>
                  {columns.map((f) => (
                    <th scope="col" aria-sort={sortState(f.name)}>
                      <button type="button" class="sort" onClick={() => sortBy(f.name)}>
                        {f.name} <span aria-hidden="true">{sortState(f.name) === 'ascending' ? '▲' : sortState(f.name) === 'descending' ? '▼' : ''}</span>
                      </button>
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {list.items.length === 0 && <tr><td colSpan={columns.length} class="muted">No records.</td></tr>}
                {list.items.map((r) => (
                  <tr class="clickable" tabIndex={0} onClick={() => setEditing(r)}
                    onKeyDown={(e) => e.key === 'Enter' && setEditing(r)}>
                    {columns.map((f) => <td>{f.type === 'autodate' ? formatDate(r[f.name]) : shortValue(r[f.name])}</td>)}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div class="list-footer">
            <span>{list.totalItems} record(s)</span>
            <label>Per page{' '}
              <select value={perPage} onChange={(e) => { setPerPage(Number(e.currentTarget.value)); setPage(1); }}>
                {[10, 30, 100, 500].map((n) => <option value={n}>{n}</option>)}
              </select>
            </label>
            <Pager page={list.page} totalPages={list.totalPages} onPage={setPage} />
          </div>
        </>
      )}
      {editing && (
        <Dialog title={editing === 'new' ? `New ${collection.name} record` : `Edit ${collection.name} record`} onClose={() => setEditing(null)}>
          <RecordForm collection={collection} record={editing === 'new' ? null : editing}
            onSaved={() => { setEditing(null); setTick((t) => t + 1); }}
            onDeleted={() => { setEditing(null); setTick((t) => t + 1); }}
            onCancel={() => setEditing(null)} />
        </Dialog>
      )}
    </section>
  );
}
