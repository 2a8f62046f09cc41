// First start (the installer link) and sign-in.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, fieldErrors, signIn, superusers, tokenExpired } from '../api.js';
import { Alert, Field, described, navigate } from '../ui.jsx';

function Card({ title, children }) {
  return (
    <main class="auth-page" id="main">
      <div class="card auth">
        <h1>{title}</h1>
        {children}
      </div>
    </main>
  );
}

export function SignIn({ next }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const first = useRef(null);
  useEffect(() => { document.title = 'Sign in · linkpipe'; first.current && first.current.focus(); }, []);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await signIn(email.trim(), password);
      navigate(next || '/links');
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Sign in">
      <form onSubmit={submit} novalidate={false}>
        <Alert error={error} />
        <Field label="E-mail" id="login-email">
          <input ref={first} id="login-email" type="email" autocomplete="username" required
            value={email} onInput={(e) => setEmail(e.currentTarget.value)} />
        </Field>
        <Field label="Password" id="login-password">
          <input id="login-password" type="password" autocomplete="current-password" required
            value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </Field>
        <button class="primary" type="submit" disabled={busy}>{busy ? 'Signing in…' : 'Sign in'}</button>
      </form>
    </Card>
  );
}

export function Installer({ token }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState(null);
  const [errors, setErrors] = useState({});
  const [busy, setBusy] = useState(false);
  const expired = tokenExpired(token);
  useEffect(() => { document.title = 'Create the first superuser · linkpipe'; }, []);
  const submit = async (e) => {
    e.preventDefault();
    setError(null);
    setErrors({});
    if (password !== confirm) {
      setErrors({ passwordConfirm: 'The passwords do not match.' });
      return;
    }
    setBusy(true);
    try {
      await api('POST', `/api/collections/${superusers}/records`, {
        body: { email: email.trim(), password, passwordConfirm: confirm },
        token,
      });
      await signIn(email.trim(), password);
      navigate('/links');
    } catch (err) {
      setError(err.status === 401 || err.status === 403
        ? new Error('This installer link is no longer valid. Restart the server for a new one, or create a superuser with the "superuser upsert" command.')
        : err);
      setErrors(fieldErrors(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Create the first superuser">
      {expired ? (
        <Alert>This installer link has expired. Restart the server for a new one, or create a superuser with the "superuser upsert" command.</Alert>
      ) : (
        <form onSubmit={submit}>
          <p>This account administers the server. You are signed in with it right after.</p>
          <Alert error={error} />
          <Field label="E-mail" id="inst-email" error={errors.email}>
            <input type="email" autocomplete="username" required value={email}
              onInput={(e) => setEmail(e.currentTarget.value)} {...described('inst-email', errors.email)} />
          </Field>
          <Field label="Password" id="inst-password" error={errors.password} hint="At least 8 characters.">
            <input type="password" autocomplete="new-password" required minLength={8} value={password}
              onInput={(e) => setPassword(e.currentTarget.value)} {...described('inst-password', errors.password, true)} />
          </Field>
          <Field label="Repeat the password" id="inst-confirm" error={errors.passwordConfirm}>
            <input type="password" autocomplete="new-password" required value={confirm}
              onInput={(e) => setConfirm(e.currentTarget.value)} {...described('inst-confirm', errors.passwordConfirm)} />
          </Field>
          <button class="primary" type="submit" disabled={busy}>{busy ? 'Creating…' : 'Create and sign in'}</button>
        </form>
      )}
    </Card>
  );
}
