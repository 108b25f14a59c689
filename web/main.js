// The page of the embedded front end: shows the recorder's status, asked through the command
// bridge, and every "recorder://status" event the back end sends.
//
// The window layer injects the bridge before any script of the page runs:
//
//   window.__ZENTROVA__.invoke(cmd, args) -> Promise
//     Calls the back-end command `cmd` with `args`, one JSON object keyed by camelCase names.
//     Resolves with the command's JSON answer; rejects with its error string.
//
//   window.__ZENTROVA__.listen(event, handler) -> Promise<() => void>
//     Calls handler({ event, payload }) for each event of that name ("area://name"), payload
//     being the event's JSON value. Resolves with a function that stops listening.

const STATUS_COMMAND = "recorder_status";
const STATUS_EVENT = "recorder://status";
const MAX_EVENTS = 20;

function bridge() {
  const b = window.__ZENTROVA__;
  if (!b || typeof b.invoke !== "function" || typeof b.listen !== "function") {
    throw new Error("the command bridge is not available");
  }
  return b;
}

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (className) e.className = className;
  return e;
}

function show(target, value) {
  target.className = "";
  target.textContent = JSON.stringify(value, null, 2);
}

function showError(target, err) {
  target.className = "error";
  target.textContent = String(err && err.message ? err.message : err);
}

async function main() {
  const root = document.getElementById("root");
  const status = element("pre", "asking…");
  const events = element("pre", "none yet");
  const statusSection = element("section");
  statusSection.append(element("h2", STATUS_COMMAND), status);
  const eventSection = element("section");
  eventSection.append(element("h2", STATUS_EVENT), events);
  root.replaceChildren(element("h1", "Zentrova"), statusSection, eventSection);

  let b;
  try {
    b = bridge();
  } catch (err) {
    showError(status, err);
    return;
  }

  const seen = [];
  await b.listen(STATUS_EVENT, (event) => {
    seen.unshift({ at: new Date().toISOString(), payload: event.payload });
    seen.length = Math.min(seen.length, MAX_EVENTS);
    show(events, seen);
  });

  try {
    show(status, await b.invoke(STATUS_COMMAND, {}));
  } catch (err) {
    showError(status, err);
  }
}

main();
