// Live record changes over server-sent events:
//   1. GET /api/realtime (EventSource) answers with a "connect" event carrying {"clientId": ...};
//   2. POST /api/realtime {clientId, subscriptions: ["links", "links/<id>", ...]} with the
//      session's token sets what the client hears (sent again after every reconnect and change);
//   3. each change arrives as an event named after the subscription, with data
//      {"action": "create"|"update"|"delete", "record": {...}}.
// When the route does not exist (404) the state becomes "unavailable" and pages offer a refresh
// button instead; other failures retry with a growing delay.
import { api, session } from './api.js';

class Realtime {
  constructor() {
    this.state = 'idle'; // idle | connecting | live | unavailable
    this.clientId = '';
    this.topics = new Map(); // topic -> Set of callbacks
    this.stateListeners = new Set();
    this.source = null;
    this.retry = 1000;
    this.timer = 0;
    session.subscribe(() => {
      if (this.clientId) this.sendSubscriptions();
    });
  }

  setState(s) {
    this.state = s;
    this.stateListeners.forEach((fn) => fn(s));
  }

  onState(fn) {
    this.stateListeners.add(fn);
    fn(this.state);
    return () => this.stateListeners.delete(fn);
  }

  // Calls fn({action, record}) for each change of topic; returns the unsubscribe function.
  subscribe(topic, fn) {
    let set = this.topics.get(topic);
    if (!set) {
      set = new Set();
      this.topics.set(topic, set);
      if (this.source) this.listen(topic);
    }
    set.add(fn);
    if (this.state === 'idle') this.connect();
    else this.sendSubscriptions();
    return () => {
      set.delete(fn);
      if (set.size === 0) {
        this.topics.delete(topic);
        this.sendSubscriptions();
      }
    };
  }

  listen(topic) {
    this.source.addEventListener(topic, (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      const set = this.topics.get(topic);
      if (set) set.forEach((fn) => fn(msg));
    });
  }

  connect() {
    clearTimeout(this.timer);
    if (typeof EventSource === 'undefined') {
      this.setState('unavailable');
      return;
    }
    this.setState('connecting');
    const src = new EventSource('/api/realtime');
    this.source = src;
    src.addEventListener('connect', (ev) => {
      try {
        this.clientId = JSON.parse(ev.data).clientId || '';
      } catch {
        this.clientId = '';
      }
      this.retry = 1000;
      this.setState('live');
      this.sendSubscriptions();
    });
    for (const topic of this.topics.keys()) this.listen(topic);
    src.onerror = () => {
      if (src.readyState !== EventSource.CLOSED) {
        // The browser reconnects by itself; the new connection brings a new client id.
        this.clientId = '';
        this.setState('connecting');
        return;
      }
      this.source = null;
      this.clientId = '';
      this.probe();
    };
  }

  // After a refused connection: 404 means the server has no realtime route.
  async probe() {
    const ctl = new AbortController();
    let status = 0;
    try {
      const res = await fetch('/api/realtime', { signal: ctl.signal, headers: { Accept: 'text/event-stream' } });
      status = res.status;
    } catch {
      status = 0;
    } finally {
      ctl.abort();
    }
    if (status === 404 || status === 405) {
      this.setState('unavailable');
      return;
    }
    this.setState('connecting');
    this.timer = setTimeout(() => this.connect(), this.retry);
    this.retry = Math.min(this.retry * 2, 30000);
  }

  async sendSubscriptions() {
    if (!this.clientId) return;
    try {
      await api('POST', '/api/realtime', {
        body: { clientId: this.clientId, subscriptions: [...this.topics.keys()] },
      });
    } catch (e) {
      if ((e.status === 404 || e.status === 403) && this.source) {
        // The client id is gone (the connection was dropped), or belongs to the account signed
        // in before: reconnect for a new one.
        this.source.close();
        this.source = null;
        this.clientId = '';
        this.connect();
      }
    }
  }
}

export const realtime = new Realtime();
