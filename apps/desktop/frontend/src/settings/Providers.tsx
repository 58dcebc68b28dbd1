// Settings › generation providers: the Codex and Dreamina tools, each with
// its health, installation, sign-in and sign-out; Dreamina's credits and
// video models.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { errorText } from "../bridge";
import { m } from "../messages";
import { dreaminaStep, setupStep, type DeviceCode, type DreaminaSignIn, type Setup, type SetupAction, type SetupStatus } from "./machines";
import {
  PROVIDER_EVENTS,
  cancelSetup,
  checkDreaminaLogin,
  forceDreaminaHealth,
  healthOf,
  installedVersion,
  refreshCodex,
  refreshDreamina,
  runSetup,
  signInHeadless,
  signInInTerminal,
  signInInteractive,
  signOut as signOutOf,
  useCodexHealth,
  useCredits,
  useDreaminaHealth,
  useEvent,
  useSetupEvents,
  useVideoModels,
  type Health,
  type Tool,
} from "./providers-data";
import { formatInstant } from "./formatInstant";
import { openUrl } from "./openUrl";
import { SetupProgress } from "./SetupProgress";
import { machineStore, useMachine } from "./store";
import { TextSetting } from "./fields";
import { useSettingsForm } from "./form";
import { PageState } from "./pages/PageState";
import "./providers.css";

const codexSetup = machineStore(setupStep, { kind: "idle" } as Setup);
const dreaminaSetup = machineStore(setupStep, { kind: "idle" } as Setup);
const dreaminaSignIn = machineStore(dreaminaStep, { kind: "idle" } as DreaminaSignIn);

// Text with its web addresses as links that open in the browser.
function Linked({ text }: { text: string }) {
  const parts = text.split(/(https?:\/\/[^\s"'<>]+)/);
  return (
    <>
      {parts.map((p, i) =>
        i % 2 === 1 ? (
          <a key={i} href={p} onClick={(e) => (e.preventDefault(), openUrl(p))}>
            {p}
          </a>
        ) : (
          p
        ),
      )}
    </>
  );
}

function HealthBadge({ health }: { health: Health }) {
  return (
    <span className={"health " + health} data-health={health}>
      {m.providers[health === "checking" ? "checking" : health === "ready" ? "ready" : health]}
    </span>
  );
}

function Card(props: { id: string; name: string; about: string; health: Health; reason: string | null; extra?: ReactNode; children: ReactNode }) {
  return (
    <section className="provider" data-provider={props.id}>
      <header>
        <h2>{props.name}</h2>
        <HealthBadge health={props.health} />
        {props.extra}
      </header>
      <p className="about">{props.about}</p>
      {props.reason && props.health !== "ready" && <p className="reason">{props.reason}</p>}
      {props.children}
    </section>
  );
}

// Sign-out and a setup run's cancel, alike for both tools: a failure is
// shown in the card, and a sign-out reads the tool's health again.
function toolActions(tool: Tool, dispatch: (a: SetupAction) => void, setError: (text: string | null) => void, refresh: () => void, signedOut = () => {}) {
  return {
    signOut: async () => {
      setError(null);
      try {
        await signOutOf(tool);
        signedOut();
      } catch (e) {
        setError(errorText(e));
      }
      refresh();
    },
    cancel: () => {
      dispatch({ type: "cancel" });
      void cancelSetup(tool).catch((e) => setError(errorText(e)));
    },
  };
}

// What a tool's health lets the person do; `signIn` only for a tool signed
// in from these buttons.
function ToolButtons(props: { health: Health; running: boolean; checking: boolean; install(): void; signIn?(): void; signOut(): Promise<void>; recheck(): void }) {
  const { health: h, running } = props;
  return (
    <div className="provider-actions">
      {h === "notInstalled" && (
        <button className="primary" data-action="install" disabled={running} onClick={props.install}>
          {m.providers.install}
        </button>
      )}
      {h === "notSignedIn" && props.signIn && (
        <button className="primary" data-action="login" disabled={running} onClick={props.signIn}>
          {m.providers.signIn}
        </button>
      )}
      {h === "ready" && (
        <button data-action="logout" disabled={running} onClick={() => void props.signOut()}>
          {m.providers.signOut}
        </button>
      )}
      {(h === "ready" || h === "notSignedIn") && (
        <button data-action="reinstall" disabled={running} onClick={props.install}>
          {m.providers.reinstall}
        </button>
      )}
      <button data-action="recheck" disabled={props.checking} onClick={props.recheck}>
        {m.providers.recheck}
      </button>
    </div>
  );
}

function CodexCard() {
  const client = useQueryClient();
  const health = useCodexHealth();
  const [setup, dispatch] = useMachine(codexSetup);
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const refresh = () => void refreshCodex(client);
  useSetupEvents(PROVIDER_EVENTS.codexProgress, dispatch);
  useEvent(PROVIDER_EVENTS.codexHealth, refresh);

  useEffect(() => {
    if (setup.kind !== "succeeded" || setup.op !== "install") return;
    const v = installedVersion(setup.lines);
    if (v) setVersion(v);
  }, [setup]);

  const h = healthOf(health.data);
  const running = setup.kind === "running";
  const start = (op: "install" | "login") => {
    setError(null);
    void runSetup(dispatch, op === "install" ? "codex-install" : "codex-login").then(refresh);
  };
  const { signOut, cancel } = toolActions("codex", dispatch, setError, refresh);

  return (
    <Card
      id="codex"
      name={m.providers.codex}
      about={m.providers.codexAbout}
      health={health.isFetching && !health.data ? "checking" : h}
      reason={health.data?.reason ?? (health.error ? errorText(health.error) : null)}
      extra={version && <span className="version">{m.providers.version(version)}</span>}
    >
      <ToolButtons health={h} running={running} checking={health.isFetching} install={() => start("install")} signIn={() => start("login")} signOut={signOut} recheck={refresh} />
      {running && setup.op === "login" && <p className="hint">{m.providers.codexLoginHint}</p>}
      <SetupProgress setup={setup} onCancel={cancel} onDismiss={() => dispatch({ type: "dismiss" })} />
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </Card>
  );
}

function DeviceCodeView({ code, checking, reason, onCheck, onReset }: { code: DeviceCode; checking: boolean; reason: string | null; onCheck: () => void; onReset: () => void }) {
  const [copied, setCopied] = useState(false);
  const copy = () =>
    void navigator.clipboard
      ?.writeText(code.user_code)
      .then(() => setCopied(true))
      .catch(() => undefined);
  return (
    <div className="device-code" data-device-code={code.user_code}>
      <p>{m.providers.deviceHint}</p>
      <div className="device-link">
        <a href={code.verification_uri} onClick={(e) => (e.preventDefault(), openUrl(code.verification_uri))}>
          {code.verification_uri}
        </a>
        <button data-action="open-link" onClick={() => openUrl(code.verification_uri)}>
          {m.providers.openLink}
        </button>
      </div>
      <div className="device-user-code">
        <span className="label">{m.providers.userCode}</span>
        <code>{code.user_code}</code>
        <button onClick={copy}>{copied ? m.providers.copied : m.providers.copy}</button>
      </div>
      {code.expires_at && <p className="muted">{m.providers.expires(formatInstant(code.expires_at))}</p>}
      {checking ? (
        <>
          <p className="waiting">
            <progress /> {m.providers.waitingConfirm}
          </p>
          <div className="provider-actions">
            <button data-action="start-over" onClick={onReset}>
              {m.providers.startOver}
            </button>
          </div>
        </>
      ) : (
        <>
          {reason && (
            <p className="error" role="alert">
              {reason}
            </p>
          )}
          <div className="provider-actions">
            <button className="primary" data-action="check" onClick={onCheck}>
              {m.providers.checkAgain}
            </button>
            <button data-action="start-over" onClick={onReset}>
              {m.providers.startOver}
            </button>
          </div>
        </>
      )}
    </div>
  );
}

function DreaminaSignInView({ state, dispatch, onVerdict }: { state: DreaminaSignIn; dispatch: (a: Parameters<typeof dreaminaStep>[1]) => void; onVerdict: () => Promise<SetupStatus> }) {
  const [terminal, setTerminal] = useState<string | null>(null);
  const check = (deviceCode: string) => checkDreaminaLogin(dispatch, deviceCode);
  const headless = () => signInHeadless(dispatch);
  const interactive = () => signInInteractive(dispatch);
  const inTerminal = async () => setTerminal(await signInInTerminal());

  if (state.kind === "idle" || state.kind === "failed" || state.kind === "signedIn") {
    return (
      <div className="sign-in-ways">
        {state.kind === "failed" && (
          <p className="error" role="alert">
            {state.reason}
          </p>
        )}
        <p>{m.providers.dreaminaWays}</p>
        <div className="provider-actions">
          <button className="primary" data-action="login-headless" onClick={() => void headless()}>
            {m.providers.dreaminaHeadless}
          </button>
          <button data-action="login-interactive" onClick={() => void interactive()}>
            {m.providers.dreaminaInteractive}
          </button>
          <button data-action="login-terminal" onClick={() => void inTerminal()}>
            {m.providers.dreaminaTerminal}
          </button>
        </div>
        {terminal && <p className="hint">{terminal}</p>}
      </div>
    );
  }
  if (state.kind === "requesting") {
    return (
      <p className="waiting">
        <progress /> {m.providers.requestingCode}
      </p>
    );
  }
  if (state.kind === "device") {
    return (
      <DeviceCodeView
        code={state.code}
        checking={state.checking}
        reason={state.reason}
        onCheck={() => {
          dispatch({ type: "check" });
          void check(state.code.device_code);
        }}
        onReset={() => dispatch({ type: "reset" })}
      />
    );
  }
  // The tool's own sign-in: its lines may hold a link or a code drawn in text.
  return (
    <div className="dreamina-output" data-login-ended={state.ended}>
      <strong>{m.providers.dreaminaOutput}</strong>
      {state.lines.length === 0 ? (
        <p className="waiting">
          <progress /> {m.providers.dreaminaWaitingOutput}
        </p>
      ) : (
        <pre>
          {state.lines.map((l, i) => (
            <div key={i}>
              <Linked text={l} />
            </div>
          ))}
        </pre>
      )}
      <div className="provider-actions">
        {state.ended && (
          <button data-action="verdict" onClick={() => void onVerdict().then((s) => dispatch({ type: "verdict", status: s }))}>
            {m.providers.recheck}
          </button>
        )}
        <button data-action="start-over" onClick={() => dispatch({ type: "reset" })}>
          {m.providers.startOver}
        </button>
      </div>
    </div>
  );
}

function DreaminaAccount() {
  const [kind, setKind] = useState("text2video");
  const credits = useCredits();
  const models = useVideoModels(kind);
  return (
    <div className="dreamina-account">
      <div className="credits" data-credits={credits.data ?? ""}>
        <span className="label">{m.providers.credits}</span>
        <strong>{credits.data != null ? credits.data.toLocaleString("zh-CN") : m.providers.creditsUnknown}</strong>
        {credits.error && <span className="error">{errorText(credits.error)}</span>}
      </div>
      <div className="models">
        <div className="models-head">
          <span className="label">{m.providers.videoModels}</span>
          <select aria-label={m.providers.videoMode} value={kind} onChange={(e) => setKind(e.target.value)}>
            {Object.entries(m.providers.modes).map(([k, label]) => (
              <option key={k} value={k}>
                {label}
              </option>
            ))}
          </select>
        </div>
        {models.isLoading && <p className="muted">{m.providers.loadingModels}</p>}
        {models.error && (
          <p className="error" role="alert">
            {errorText(models.error)}
          </p>
        )}
        {models.data && (
          <table className="model-table">
            <thead>
              <tr>
                <th>{m.providers.model}</th>
                <th>{m.providers.resolutions}</th>
                <th>{m.providers.durations}</th>
              </tr>
            </thead>
            <tbody>
              {models.data.map((mo) => (
                <tr key={mo.model_version} data-model={mo.model_version}>
                  <td>{mo.model_version}</td>
                  <td>{mo.resolutions.join(" / ")}</td>
                  <td>{m.providers.durationRange(mo.min_duration, mo.max_duration)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}

function DreaminaCard() {
  const client = useQueryClient();
  const health = useDreaminaHealth();
  const [setup, dispatch] = useMachine(dreaminaSetup);
  const [signIn, signInDispatch] = useMachine(dreaminaSignIn);
  const [error, setError] = useState<string | null>(null);
  const [forcing, setForcing] = useState(false);

  // The tool keeps its answer for two minutes; a change asks it afresh.
  const force = async (): Promise<SetupStatus> => {
    setForcing(true);
    try {
      return await forceDreaminaHealth(client);
    } finally {
      setForcing(false);
    }
  };
  const refresh = () => void force().catch((e) => setError(errorText(e)));
  useSetupEvents(PROVIDER_EVENTS.dreaminaProgress, dispatch);
  useEvent(PROVIDER_EVENTS.dreaminaHealth, refresh);
  useEvent(PROVIDER_EVENTS.dreaminaLogin, (line) => signInDispatch({ type: "line", text: String(line ?? "") }));
  useEvent(PROVIDER_EVENTS.dreaminaLoginDone, () => {
    signInDispatch({ type: "ended" });
    void force()
      .then((s) => signInDispatch({ type: "verdict", status: s }))
      .catch((e) => signInDispatch({ type: "error", text: errorText(e) }));
  });
  useEffect(() => {
    if (signIn.kind === "signedIn") void refreshDreamina(client);
  }, [signIn.kind, client]);

  const h = healthOf(health.data);
  const running = setup.kind === "running";
  const install = () => {
    setError(null);
    void runSetup(dispatch, "dreamina-install").then(refresh);
  };
  const { signOut, cancel } = toolActions("dreamina", dispatch, setError, refresh, () => signInDispatch({ type: "reset" }));

  return (
    <Card
      id="dreamina"
      name={m.providers.dreamina}
      about={m.providers.dreaminaAbout}
      health={(health.isFetching && !health.data) || forcing ? "checking" : h}
      reason={health.data?.reason ?? (health.error ? errorText(health.error) : null)}
    >
      <ToolButtons health={h} running={running} checking={forcing} install={install} signOut={signOut} recheck={refresh} />
      <SetupProgress setup={setup} onCancel={cancel} onDismiss={() => dispatch({ type: "dismiss" })} />
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {h === "notSignedIn" && !running && <DreaminaSignInView state={signIn} dispatch={signInDispatch} onVerdict={force} />}
      {h === "ready" && <DreaminaAccount />}
    </Card>
  );
}

// What the Dreamina tool is asked to draw with; blank means its default.
export const DEFAULT_DREAMINA_MODEL = "5.0Pro";

function DreaminaModelSetting() {
  const { form, loading, error } = useSettingsForm();
  return (
    <section className="provider" data-provider="dreamina-model">
      <header>
        <h2>{m.providers.dreaminaModel}</h2>
      </header>
      <PageState loading={loading} error={error}>
        <TextSetting form={form} k="dreamina_model_version" label={m.providers.dreaminaModelLabel} hint={m.providers.dreaminaModelHint} defaultValue={DEFAULT_DREAMINA_MODEL} />
      </PageState>
    </section>
  );
}

export function ProvidersPage() {
  return (
    <div className="providers-page">
      <h1>{m.providers.page}</h1>
      <p className="muted">{m.providers.intro}</p>
      <CodexCard />
      <DreaminaCard />
      <DreaminaModelSetting />
      <section className="provider" data-provider="images">
        <header>
          <h2>{m.providers.imagesKey}</h2>
        </header>
        <p className="about">{m.providers.imagesKeyHint}</p>
      </section>
    </div>
  );
}
