// The dashboard's access to the server's API: the signed-in session (kept in localStorage), JSON
// requests with the session's token, and errors as values the pages show.
const KEY = 'linkpipe.dashboard.auth';

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message || 'Request failed.');
    this.status = status;
    this.data = data && typeof data === 'object' ? data : {};
  }
}

function decodeJwt(token) {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part + '==='.slice((part.length + 3) % 4)));
  } catch {
    return null;
  }
}

// Seconds since the epoch at which a token stops working; 0 when unknown.
export function tokenExpiry(token) {
  const claims = token && decodeJwt(token);
  return claims && typeof claims.exp === 'number' ? claims.exp : 0;
}

export function tokenExpired(token) {
  const exp = tokenExpiry(token);
  return !token || (exp > 0 && exp * 1000 <= Date.now());
}

const listeners = new Set();
let current = null;
try {
  current = JSON.parse(localStorage.getItem(KEY) || 'null');
} catch {
  current = null;
}

export const session = {
  get token() { return current && current.token; },
  get record() { return current && current.record; },
  get valid() { return !!current && !tokenExpired(current.token); },
  save(token, record) {
    current = { token, record };
    localStorage.setItem(KEY, JSON.stringify(current));
    listeners.forEach((fn) => fn());
  },
  clear() {
    current = null;
    localStorage.removeItem(KEY);
    listeners.forEach((fn) => fn());
  },
  subscribe(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
};

// Ends the session when the server no longer accepts its token.
function expireSession() {
  if (!current) return;
  session.clear();
  if (!location.hash.startsWith('#/login')) {
    const next = location.hash && location.hash !== '#/' ? '?next=' + encodeURIComponent(location.hash.slice(1)) : '';
    location.hash = '#/login' + next;
  }
}

export function queryString(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? '?' + s : '';
}

// One request. body: a plain value (sent as JSON) or FormData. token: overrides the session's.
// Resolves with the parsed JSON (null for an empty body); rejects with an ApiError.
export async function api(method, path, { body, query, token, signal } = {}) {
  const headers = {};
  const auth = token !== undefined ? token : session.token;
  if (auth) headers.Authorization = auth;
  let payload;
  if (body instanceof FormData) {
    payload = body;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path + queryString(query), { method, headers, body: payload, signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'The server could not be reached.');
  }
  const text = await res.text();
  let json = null;
  if (text) {
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
  }
  if (!res.ok) {
    if (token === undefined && session.token && (res.status === 401 || tokenExpired(session.token))) {
      expireSession();
    }
    const message = json && typeof json.message === 'string' ? json.message : `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, message, json && json.data);
  }
  return json;
}

export const superusers = '_superusers';

export async function signIn(identity, password) {
  const reply = await api('POST', `/api/collections/${superusers}/auth-with-password`, {
    body: { identity, password },
    token: '',
  });
  session.save(reply.token, reply.record);
  return reply;
}

// Checks the stored session with the server (and takes the renewed token).
export async function refreshSession() {
  if (!session.token) return false;
  if (tokenExpired(session.token)) {
    expireSession();
    return false;
  }
  try {
    const reply = await api('POST', `/api/collections/${superusers}/auth-refresh`);
    session.save(reply.token, reply.record);
    return true;
  } catch (e) {
    if (e.status === 401 || e.status === 403 || e.status === 404) expireSession();
    return false;
  }
}

export function listRecords(collection, params, opts) {
  return api('GET', `/api/collections/${encodeURIComponent(collection)}/records`, { query: params, ...opts });
}

export function fileURL(collection, recordId, name, extra) {
  return `/api/files/${encodeURIComponent(collection)}/${encodeURIComponent(recordId)}/${encodeURIComponent(name)}${queryString(extra)}`;
}

// Field errors of a failed save as {field: message}; nested objects are flattened with ".".
export function fieldErrors(err) {
  const out = {};
  const walk = (obj, prefix) => {
    for (const [k, v] of Object.entries(obj || {})) {
      if (v && typeof v === 'object' && typeof v.message === 'string') out[prefix + k] = v.message;
      else if (v && typeof v === 'object') walk(v, prefix + k + '.');
    }
  };
  if (err && err.data) walk(err.data, '');
  return out;
}
