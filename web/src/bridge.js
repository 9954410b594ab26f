// The page's only way to the agent: the web view's message handler "quorlemint", whose
// postMessage answers with a JSON envelope text {"ok":true,"value":..} or {"ok":false,"error":".."}.
// Every rejection is a plain string, never an Error object.

const EVENT_NAME = "quorlemint:event";
const handlers = new Map();

export function messageOf(error) {
  if (error !== null && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

function channel() {
  return window.webkit.messageHandlers.quorlemint;
}

function decodeEnvelope(reply) {
  let envelope = reply;
  if (typeof reply === "string") {
    try {
      envelope = JSON.parse(reply);
    } catch (error) {
      throw `Unreadable answer from the agent: ${messageOf(error)}`;
    }
  }
  if (envelope === null || typeof envelope !== "object") throw "Unreadable answer from the agent";
  if (envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
  throw typeof envelope.error === "string" ? envelope.error : String(envelope.error);
}

function post(message) {
  return new Promise((resolve, reject) => {
    let reply;
    try {
      reply = channel().postMessage(message);
    } catch (error) {
      reject(messageOf(error));
      return;
    }
    Promise.resolve(reply).then(
      (answer) => {
        try {
          resolve(decodeEnvelope(answer));
        } catch (text) {
          reject(text);
        }
      },
      (error) => reject(messageOf(error)),
    );
  });
}

// Arguments travel as plain JSON data: reactive proxies and undefined members never reach the agent.
function plain(args) {
  return JSON.parse(JSON.stringify(args ?? {}));
}

export function invoke(cmd, args = {}) {
  let data;
  try {
    data = plain(args);
  } catch (error) {
    return Promise.reject(messageOf(error));
  }
  return post({ kind: "invoke", cmd, args: data });
}

export async function listen(event, handler) {
  await post({ kind: "plugin", plugin: "event", cmd: "listen", args: { event } });
  if (!handlers.has(event)) handlers.set(event, new Set());
  const entry = (e) => handler(e);
  handlers.get(event).add(entry);
  return () => handlers.get(event)?.delete(entry);
}

// Returns at once; the page never learns whether the notification appeared.
export function showNotification({ title, body }) {
  const message = { kind: "plugin", plugin: "notification", cmd: "notify", args: { title, body, sound: "default" } };
  let reply;
  try {
    reply = channel().postMessage(message);
  } catch (error) {
    console.error("Failed to show notification:", messageOf(error));
    window.alert(`${title}: ${body}`);
    return;
  }
  Promise.resolve(reply)
    .then(decodeEnvelope)
    .catch((error) => console.error("Failed to show notification:", messageOf(error)));
}

window.addEventListener(EVENT_NAME, (domEvent) => {
  const detail = domEvent.detail;
  if (detail === null || typeof detail !== "object") return;
  const registered = handlers.get(detail.event);
  if (!registered) return;
  const event = { event: detail.event, payload: detail.payload === undefined ? null : detail.payload };
  for (const handler of [...registered]) {
    try {
      handler(event);
    } catch (error) {
      console.error(`Handler of ${detail.event} failed:`, messageOf(error));
    }
  }
});
