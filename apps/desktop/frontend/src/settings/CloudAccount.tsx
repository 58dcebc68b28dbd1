// Settings › cloud account: who is signed in, and signing in by an e-mailed
// link or by WeChat. Both end outside the program; the sign-in events say
// how they ended.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { errorText, type AuthSnapshot } from "../bridge";
import { m } from "../messages";
import { restoreSession, useCloudAuth, useRestoreError } from "../ui/cloud";
import { sendMailLink, signIn, signInWechat, signOut as endSession, useAuthErrors } from "./account-data";
import { formatInstant } from "./formatInstant";
import { openUrl } from "./openUrl";
import { useMachine } from "./store";
import "./providers.css";

function SignedIn({ snapshot }: { snapshot: AuthSnapshot }) {
  const client = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const signOut = async () => {
    setBusy(true);
    setError(null);
    try {
      await endSession(client);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const name = snapshot.display_name || snapshot.email || snapshot.user_id || "";
  return (
    <section className="provider account" data-account="signed-in">
      <header>
        <span className="avatar" aria-hidden>
          {name.slice(0, 1).toUpperCase()}
        </span>
        <div>
          <h2>{name}</h2>
          <span className="health ready">{m.cloud.signedInAs}</span>
        </div>
      </header>
      <dl className="account-facts">
        {snapshot.email && (
          <>
            <dt>{m.cloud.email}</dt>
            <dd data-fact="email">{snapshot.email}</dd>
          </>
        )}
        {snapshot.user_id && (
          <>
            <dt>{m.cloud.userId}</dt>
            <dd data-fact="user">{snapshot.user_id}</dd>
          </>
        )}
        {snapshot.access_expires_at && (
          <>
            <dt>{m.cloud.expires}</dt>
            <dd data-fact="expires">{formatInstant(snapshot.access_expires_at)}</dd>
          </>
        )}
      </dl>
      <div className="provider-actions">
        <button data-action="logout" disabled={busy} onClick={() => void signOut()}>
          {m.cloud.signOut}
        </button>
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

function SignInForm() {
  const [state, dispatch] = useMachine(signIn);
  const [email, setEmail] = useState("");
  useAuthErrors(dispatch);
  const sendMail = (address: string) => sendMailLink(dispatch, address);
  const wechat = () => signInWechat(dispatch, openUrl);

  const error = "error" in state ? state.error : null;
  return (
    <section className="provider account" data-account="signed-out" data-sign-in={state.kind}>
      <header>
        <h2>{m.cloud.signInTitle}</h2>
      </header>
      <p className="about">{m.cloud.signInIntro}</p>
      {(state.kind === "idle" || state.kind === "sending") && (
        <>
          <form
            className="email-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (email.trim()) void sendMail(email);
            }}
          >
            <label>
              <span>{m.cloud.emailLabel}</span>
              <input
                type="email"
                name="email"
                autoComplete="email"
                placeholder={m.cloud.emailPlaceholder}
                value={email}
                disabled={state.kind === "sending"}
                onChange={(e) => setEmail(e.target.value)}
              />
            </label>
            <button className="primary" type="submit" data-action="send-link" disabled={state.kind === "sending" || !email.trim()}>
              {state.kind === "sending" ? m.cloud.sending : m.cloud.sendLink}
            </button>
          </form>
          <div className="or">
            <span>{m.cloud.or}</span>
          </div>
          <button data-action="wechat" disabled={state.kind === "sending"} onClick={() => void wechat()}>
            {m.cloud.wechat}
          </button>
        </>
      )}
      {state.kind === "mailSent" && (
        <div className="check-mail" role="status">
          <h3>{m.cloud.checkMail}</h3>
          <p>{m.cloud.checkMailBody(state.email)}</p>
          <div className="provider-actions">
            <button data-action="resend" onClick={() => void sendMail(state.email)}>
              {m.cloud.resend}
            </button>
            <button data-action="other-email" onClick={() => dispatch({ type: "reset" })}>
              {m.cloud.otherEmail}
            </button>
          </div>
        </div>
      )}
      {state.kind === "wechatStarting" && (
        <p className="waiting">
          <progress /> {m.cloud.wechatStarting}
        </p>
      )}
      {state.kind === "wechatWaiting" && (
        <div className="check-mail" role="status">
          <h3>{m.cloud.wechat}</h3>
          <p>{m.cloud.wechatWaiting}</p>
          <p className="device-link">
            <a href={state.url} onClick={(e) => (e.preventDefault(), openUrl(state.url))}>
              {state.url}
            </a>
          </p>
          <div className="provider-actions">
            <button data-action="open-wechat" onClick={() => openUrl(state.url)}>
              {m.cloud.openAgain}
            </button>
            <button data-action="back" onClick={() => dispatch({ type: "reset" })}>
              {m.cloud.back}
            </button>
          </div>
        </div>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

export function CloudAccountPage() {
  const client = useQueryClient();
  const auth = useCloudAuth();
  const snapshot = auth.data;
  const restoreError = useRestoreError();
  const [restoring, setRestoring] = useState(false);
  // A callback that completed while the page was away ends the wait too.
  useEffect(() => {
    if (snapshot) signIn.dispatch({ type: "authChanged", snapshot });
  }, [snapshot]);
  return (
    <div className="providers-page">
      <h1>{m.cloud.page}</h1>
      {auth.isLoading && <p className="muted">{m.cloud.loading}</p>}
      {auth.error && (
        <p className="error" role="alert">
          {errorText(auth.error)}
        </p>
      )}
      {restoreError && snapshot?.cloud_available && !snapshot.logged_in && (
        <p className="error" role="alert" data-restore-error>
          {m.cloud.restoreFailed(restoreError)}{" "}
          <button
            disabled={restoring}
            onClick={() => {
              setRestoring(true);
              void restoreSession(client).finally(() => setRestoring(false));
            }}
          >
            {m.cloud.restoreAgain}
          </button>
        </p>
      )}
      {snapshot && !snapshot.cloud_available && (
        <section className="provider account" data-account="unavailable">
          <header>
            <h2>{snapshot.reason ?? m.cloud.notConfigured}</h2>
          </header>
          <p className="about">{m.cloud.notConfiguredHint}</p>
        </section>
      )}
      {snapshot?.cloud_available && snapshot.logged_in && (
        <SignedIn snapshot={snapshot} />
      )}
      {snapshot?.cloud_available && !snapshot.logged_in && <SignInForm />}
    </div>
  );
}
