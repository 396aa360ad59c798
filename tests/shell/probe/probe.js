// Probes what the window lets this page do, and reports each finding through the bridge:
// the bridge's own behaviour, the network policy, navigation, local storage, Web Audio and
// native events. Every finding is one probe_report call with {name, ...}.

const bridge = window.__ORVALO_BRIDGE__;
const report = (name, data = {}) => bridge.invoke("probe_report", { name, ...data });
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error, type: typeof error }),
  );
const withLimit = (promise, ms, onTimeout) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(onTimeout), ms))]);

bridge.listen("discord-oauth-result", (payload) => report("event", { payload }));

// What the content security policy refused, by directive: the blocked addresses.
const refused = {};
document.addEventListener("securitypolicyviolation", (event) => {
  const directive = event.effectiveDirective || event.violatedDirective;
  (refused[directive] ??= []).push(event.blockedURI);
});

async function main() {
  const { port, legacyToken } = await bridge.invoke("probe_config", {});
  const https = `https://127.0.0.1:${port}`;
  // Where an earlier version of the real page kept the device token, for the case that checks it
  // leaves the disk.
  if (legacyToken) {
    localStorage.setItem("orvalo.presence.device-token.v1", legacyToken);
    await report("legacy-stored");
  }

  await report("bridge", {
    status: await settle(bridge.invoke("presence_status")),
    unknown: await settle(bridge.invoke("no_such_command", {})),
    badArgs: await settle(bridge.invoke("set_presence_enabled", { enabled: "true" })),
    secure: window.isSecureContext,
  });

  const fetchResult = await withLimit(
    settle(fetch(`${https}/fetch-probe`).then((r) => r.status)), 5000, { ok: false, error: "timeout" });
  const xhrResult = await withLimit(
    new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open("GET", `${https}/xhr-probe`);
      xhr.onload = () => resolve({ ok: true, value: xhr.status });
      xhr.onerror = () => resolve({ ok: false });
      xhr.send();
    }), 5000, { ok: false, error: "timeout" });
  const plainHttp = await withLimit(
    settle(fetch(`http://127.0.0.1:${port}/http-probe`).then((r) => r.status)), 5000,
    { ok: false, error: "timeout" });
  const socket = await withLimit(
    new Promise((resolve) => {
      const ws = new WebSocket(`wss://127.0.0.1:${port}/ws-probe`);
      ws.onopen = () => { resolve({ ok: true }); ws.close(); };
      ws.onerror = () => resolve({ ok: false });
    }), 8000, { ok: false, error: "timeout" });
  const image = await withLimit(
    new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve({ ok: true, width: img.naturalWidth });
      img.onerror = () => resolve({ ok: false });
      img.src = `${https}/image-probe.png`;
      document.body.append(img);
    }), 8000, { ok: false, error: "timeout" });
  const frame = document.createElement("iframe");
  frame.src = `${https}/frame-probe`;
  document.body.append(frame);
  const ownFrame = document.createElement("iframe");
  ownFrame.src = `./frame.html#${port}`;
  document.body.append(ownFrame);
  const popup = window.open(`${https}/popup-probe`);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await report("network", { fetch: fetchResult, xhr: xhrResult, plainHttp, socket, image,
                            popupOpened: popup !== null });

  // <base>, <object> and the frame above target the page's own origin, which default-src 'self'
  // would let through: only the directive named for each refuses it. The form goes to the
  // network, so that if it were sent the navigation policy would still keep this page in place.
  const base = document.createElement("base");
  base.href = "./base-probe/";
  document.head.append(base);
  const object = document.createElement("object");
  object.data = "./frame.html#object-probe";
  object.type = "text/html";
  document.body.append(object);
  const form = document.createElement("form");
  form.action = `${https}/form-probe`;
  form.method = "get";
  const field = document.createElement("input");
  field.name = "form-probe";
  form.append(field);
  document.body.append(form);
  form.submit();
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await report("policy", { refused, baseURI: document.baseURI });

  const audio = new AudioContext();
  const resumed = await withLimit(audio.resume().then(() => audio.state), 5000, "timeout");
  await report("audio", { state: resumed });

  const previous = localStorage.getItem("probe.persist");
  localStorage.setItem("probe.persist", "kept");
  await report("storage", { previous });

  await report("signin", { result: await settle(bridge.invoke("start_discord_oauth")) });

  // A navigation away must be refused; this page then keeps running and says so.
  location.href = `${https}/navigate-probe`;
  setTimeout(() => report("still-here", { href: location.href }), 1500);
}

main().catch((error) => report("crashed", { error: String(error) }));
