/* The WebSocket to the agent: connecting and retrying, the status box, sending commands
   (each followed by the reply tracker and shown in the log) and handing every received
   message to the modules that listen for its "response". */
import { $, isObject } from './dom.js';
import { state, replies } from './state.js';
import * as log from './log.js';

const WS_PORT = 11772;
const WS_PROTOCOL = 'brask-websocket';
const RETRY_DELAYS_MS = [1000, 2000, 5000];

const listeners = new Map();   // response name -> [handler]
const phaseListeners = [];
const sentListeners = [];

// handler(message) for every received message whose "response" is name.
export function onResponse(name, handler) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(handler);
}

// handler(phase) whenever the connection opens or ends.
export function onPhase(handler) { phaseListeners.push(handler); }

// handler(command) for every command the page sends.
export function onSent(handler) { sentListeners.push(handler); }

function agentUrl() {
  const host = location.protocol === 'file:' || !location.hostname ? 'localhost' : location.hostname;
  return `ws://${host}:${WS_PORT}/`;
}

// ---------------------------------------------------------------- connection

export function connect() {
  clearTimeout(state.retryTimer);
  clearInterval(state.countdownTimer);
  setPhase('connecting');
  let socket;
  try {
    socket = new WebSocket(agentUrl(), WS_PROTOCOL);
  } catch (e) {
    log.addLocal('error', `Could not open the connection: ${e.message}`, 'local', true);
    scheduleRetry();
    return;
  }
  socket.binaryType = 'arraybuffer';
  state.socket = socket;

  socket.onopen = () => {
    if (state.socket !== socket) return;
    state.attempt = 0;
    setPhase('open');
  };
  socket.onmessage = (event) => {
    if (state.socket === socket) receive(event.data);
  };
  socket.onclose = (event) => {
    if (state.socket !== socket) return;
    state.socket = null;
    const wasOpen = state.phase === 'open';
    if (wasOpen) log.addLocal('closed', `Connection closed${event.code ? ` (code ${event.code})` : ''}`);
    // Replies to commands sent on this connection can no longer come.
    replies.abandon();
    scheduleRetry();
  };
  // Errors are always followed by close, which does the work.
  socket.onerror = () => {};
}

function scheduleRetry() {
  const delay = RETRY_DELAYS_MS[Math.min(state.attempt, RETRY_DELAYS_MS.length - 1)];
  state.attempt += 1;
  state.retryAt = Date.now() + delay;
  setPhase('closed');
  state.retryTimer = setTimeout(connect, delay);
  state.countdownTimer = setInterval(renderStatus, 250);
}

export function retryNow() {
  if (state.phase !== 'closed') return;
  state.attempt = 0;
  connect();
}

function setPhase(phase) {
  state.phase = phase;
  document.body.classList.toggle('offline', phase !== 'open');
  if (phase !== 'open' && state.myId !== null) {
    state.myId = null;
    $('f-conn-sub').textContent = 'previous session';
  }
  renderStatus();
  for (const handler of phaseListeners) handler(phase);
}

export function renderStatus() {
  const box = $('status');
  const url = agentUrl().replace(/\/$/, '');
  let shown = state.phase;
  let text = 'Connecting\u2026';
  let detail = url;
  if (state.phase === 'open') {
    text = 'Connected';
  } else if (state.phase === 'connecting' && state.attempt > 0) {
    // A retry after a failure is still "not connected" to the user until it succeeds;
    // browsers may hold such attempts back for a few seconds.
    shown = 'retrying';
    text = 'Not connected';
    detail = 'Trying to reconnect\u2026';
  } else if (state.phase === 'closed') {
    text = 'Not connected';
    const seconds = Math.max(0, Math.ceil((state.retryAt - Date.now()) / 1000));
    detail = seconds > 0 ? `Retrying in ${seconds} s` : 'Retrying\u2026';
  }
  box.dataset.state = shown;
  $('status-text').textContent = text;
  $('status-detail').textContent = detail;
  $('status-detail').title = url;
  $('retry-now').hidden = state.phase !== 'closed';
}

// Sends a command; text, when given, is the user's own JSON for value, sent as written
// (only squeezed) so that long numbers keep every digit. Returns the ticket that follows
// the command's reply (onSettled hears of its changes), or null when not connected.
export function send(value, text, onSettled) {
  const socket = state.socket;
  if (!socket || socket.readyState !== WebSocket.OPEN) return null;
  if (text === undefined) text = JSON.stringify(value);
  socket.send(text);
  const entry = log.add('out', value, text);
  const ticket = replies.track(value, (changed) => {
    log.showReply(entry, changed);
    if (onSettled) onSettled(changed);
  });
  log.showReply(entry, ticket);
  for (const handler of sentListeners) handler(value);
  return ticket;
}

// ---------------------------------------------------------------- incoming

function receive(data) {
  if (typeof data !== 'string') {
    const size = data && data.byteLength !== undefined ? data.byteLength : 0;
    const entry = log.addLocal('binary', `Binary message, ${size} bytes`, 'in');
    const ticket = replies.offerBinary();
    if (ticket) log.showAnswer(entry, ticket);
    return;
  }
  // One JSON text per frame is the rule; splitting on line feeds also copes with a
  // frame that carries several.
  for (const line of data.split('\n')) {
    const text = line.trim();
    if (!text) continue;
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      log.addLocal('unparsed', text, 'in', true);
      continue;
    }
    const entry = log.add('in', value, text);
    const ticket = replies.offer(value);
    if (ticket) log.showAnswer(entry, ticket);
    handle(value);
  }
}

function handle(message) {
  if (!isObject(message)) return;
  for (const handler of listeners.get(message.response) || []) handler(message);
}
