// The dashboard's shell: the session, the hash routes and the navigation.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { refreshSession, session, tokenExpiry } from './api.js';
import { navigate, useRoute } from './ui.jsx';
import { Installer, SignIn } from './pages/auth.jsx';
import { Collections } from './pages/collections.jsx';
import { Links } from './pages/links.jsx';
import { Logs } from './pages/logs.jsx';
import { Routes } from './pages/routes.jsx';
import { Settings } from './pages/settings.jsx';

const sections = [
  { path: 'links', label: 'Links', page: Links },
  { path: 'routes', label: 'Routes', page: Routes },
  { path: 'collections', label: 'Collections', page: Collections },
  { path: 'logs', label: 'Logs', page: Logs },
  { path: 'settings', label: 'Settings', page: Settings },
];

function useSession() {
  const [, setTick] = useState(0);
  useEffect(() => session.subscribe(() => setTick((t) => t + 1)), []);
  // Back to sign-in when the token runs out while the page is open.
  useEffect(() => {
    if (!session.token) return undefined;
    const ms = tokenExpiry(session.token) * 1000 - Date.now();
    if (ms <= 0 || ms > 2 ** 31 - 1) return undefined;
    const t = setTimeout(() => refreshSession(), ms + 500);
    return () => clearTimeout(t);
  }, [session.token]);
  return session;
}

function Shell({ route }) {
  const current = sections.find((s) => s.path === route.parts[0]) || sections[0];
  const Page = current.page;
  useEffect(() => {
    document.title = `${current.label} · linkpipe`;
  }, [current]);
  return (
    <div class="shell">
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById('main').focus(); }}>Skip to content</a>
      <header class="top">
        <span class="brand">linkpipe</span>
        <nav aria-label="Sections">
          {sections.map((s) => (
            <a href={'#/' + s.path} aria-current={s === current ? 'page' : undefined}>{s.label}</a>
          ))}
        </nav>
        <span class="who">
          <span class="email">{session.record && session.record.email}</span>
          <button type="button" onClick={() => { session.clear(); navigate('/login'); }}>Sign out</button>
        </span>
      </header>
      <main id="main" tabIndex={-1}>
        <Page route={route} />
      </main>
    </div>
  );
}

function App() {
  const route = useRoute();
  const s = useSession();
  const [checked, setChecked] = useState(false);
  // Marks the moment the first view is on screen and takes input (read by the browser test).
  useEffect(() => { performance.mark('dashboard-first-view'); }, []);
  useEffect(() => {
    // A stored session is confirmed (and renewed) once per page load.
    if (s.token) refreshSession().finally(() => setChecked(true));
    else setChecked(true);
  }, []);

  if (route.parts[0] === 'hxinstal') return <Installer token={route.parts[1] || ''} />;
  if (!s.valid) {
    if (route.parts[0] !== 'login') {
      const next = route.path && route.path !== '/' ? '?next=' + encodeURIComponent(route.path) : '';
      navigate('/login' + next);
    }
    return <SignIn next={route.query.get('next')} />;
  }
  if (route.parts[0] === 'login') {
    navigate(route.query.get('next') || '/links');
    return null;
  }
  if (!checked) return <p class="loading" role="status">Loading…</p>;
  return <Shell route={route} />;
}

render(<App />, document.getElementById('app'));
