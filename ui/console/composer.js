/* The command box: any JSON command, sent as typed, with a history, formatting, quick
   buttons and the fate of the last command sent from it. */
import { $, el, squeezeJson } from './dom.js';
import { formatJson } from './json.js';
import { replyText } from './replies.js';
import { state } from './state.js';
import { send, onPhase } from './connection.js';

const HISTORY_LIMIT = 50;
const HISTORY_KEY = 'bkconsole.history';
const QUICK_COMMANDS = ['info', 'clients', 'diag', 'servers'];

let history = loadHistory();
let position = history.length;   // == length: editing a fresh draft
let draft = '';
let showingError = false;

function area() { return $('cmd'); }

function loadHistory() {
  try {
    const saved = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
    return Array.isArray(saved) ? saved.filter((s) => typeof s === 'string').slice(-HISTORY_LIMIT) : [];
  } catch (e) {
    return [];
  }
}

function remember(text) {
  if (history[history.length - 1] !== text) history.push(text);
  if (history.length > HISTORY_LIMIT) history = history.slice(-HISTORY_LIMIT);
  position = history.length;
  draft = '';
  try { localStorage.setItem(HISTORY_KEY, JSON.stringify(history)); } catch (e) { /* private mode */ }
}

function hint() {
  const msg = $('cmd-msg');
  msg.className = 'composer-msg';
  msg.textContent = '';
  if (state.phase !== 'open') {
    msg.textContent = 'Waiting for the agent \u2014 commands can be sent once connected.';
    return;
  }
  msg.appendChild(el('kbd', null, 'Ctrl'));
  msg.appendChild(document.createTextNode(' + '));
  msg.appendChild(el('kbd', null, 'Enter'));
  msg.appendChild(document.createTextNode(' to send \u00b7 '));
  msg.appendChild(el('kbd', null, '\u2191'));
  msg.appendChild(document.createTextNode(' '));
  msg.appendChild(el('kbd', null, '\u2193'));
  msg.appendChild(document.createTextNode(' history'));
}

function showError(text) {
  showingError = true;
  const msg = $('cmd-msg');
  msg.className = 'composer-msg error';
  msg.textContent = text;
  area().classList.add('invalid');
}

function clearError() {
  showingError = false;
  area().classList.remove('invalid');
  if (followed && followed.status !== 'answered' && followed.status !== 'sent') showTicket(followed);
  else hint();
}

// The last command sent from the box or a quick button, shown until it settles; a
// command that failed or went unanswered stays shown until the next one.
let followed = null;
let followTimer = 0;

function showTicket(ticket) {
  if (ticket !== followed || showingError) return;
  const msg = $('cmd-msg');
  msg.className = `composer-msg reply-${ticket.status}`;
  msg.textContent = `${ticket.name || 'Command'} sent \u2014 ${replyText(ticket)}`;
  clearTimeout(followTimer);
  if (ticket.status === 'answered' || ticket.status === 'sent') {
    followTimer = setTimeout(() => {
      if (followed !== ticket || showingError) return;
      followed = null;
      hint();
    }, 4000);
  }
}

function follow(ticket) {
  followed = ticket;
  showTicket(ticket);
}

function sendFollowed(value, text) {
  const ticket = send(value, text, showTicket);
  if (ticket) follow(ticket);
  return ticket;
}

// Where JSON.parse gave up, as line and column, so the user can find it.
function parseError(text, error) {
  let message = String(error && error.message ? error.message : error).replace(/^JSON\.parse: /, '');
  const at = /position (\d+)/.exec(message);
  if (at && !/line \d+/.test(message)) {
    const before = text.slice(0, Number(at[1])).split('\n');
    message += ` (line ${before.length}, column ${before[before.length - 1].length + 1})`;
  }
  return `Not valid JSON: ${message}`;
}

function parse() {
  const text = area().value.trim();
  if (!text) return { empty: true };
  try {
    return { value: JSON.parse(text) };
  } catch (e) {
    return { error: parseError(text, e) };
  }
}

function submit() {
  const result = parse();
  if (result.empty) { area().focus(); return; }
  if (result.error) { showError(result.error); return; }
  const text = squeezeJson(area().value);
  if (!sendFollowed(result.value, text)) {
    showError('Not connected to the agent \u2014 the command was not sent.');
    return;
  }
  remember(text);
  area().value = '';
  clearError();
  showTicket(followed);
}

function format() {
  const result = parse();
  if (result.error) { showError(result.error); return; }
  if (result.value !== undefined) area().value = formatJson(result.value);
  clearError();
  area().focus();
}

// Puts a command into the box; caretFromEnd places the caret (e.g. inside "text").
export function fill(value, caretFromEnd) {
  const text = JSON.stringify(value);
  const box = area();
  box.value = text;
  box.focus();
  const caret = text.length + (caretFromEnd || 0);
  box.setSelectionRange(caret, caret);
  clearError();
}

function recall(step) {
  if (!history.length) return false;
  const next = position + step;
  if (next < 0 || next > history.length) return false;
  if (position === history.length) draft = area().value;
  position = next;
  area().value = position === history.length ? draft : history[position];
  const end = area().value.length;
  area().setSelectionRange(end, end);
  if (showingError) clearError();
  return true;
}

function onKey(event) {
  const box = area();
  if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    submit();
    return;
  }
  if (event.altKey || event.shiftKey || event.ctrlKey || event.metaKey) return;
  if (box.selectionStart !== box.selectionEnd) return;
  // Arrows walk the history only from the first or last line, so multi-line
  // commands can still be edited with them.
  if (event.key === 'ArrowUp' && !box.value.slice(0, box.selectionStart).includes('\n')) {
    if (recall(-1)) event.preventDefault();
  } else if (event.key === 'ArrowDown' && !box.value.slice(box.selectionEnd).includes('\n')) {
    if (recall(1)) event.preventDefault();
  }
}

export function updateSendable() {
  const open = state.phase === 'open';
  $('cmd-send').disabled = !open;
  for (const button of document.querySelectorAll('.btn-quick')) button.disabled = !open;
  $('heads-search').disabled = !open;
  if (!showingError) hint();
}

export function init() {
  const quick = $('quick');
  for (const name of QUICK_COMMANDS) {
    const button = el('button', 'btn btn-quick', name);
    button.type = 'button';
    button.title = `Send {"cmd":"${name}"}`;
    button.addEventListener('click', () => sendFollowed({ cmd: name }));
    quick.appendChild(button);
  }
  area().addEventListener('keydown', onKey);
  // Once an error is shown, re-check as the user types so it clears when fixed.
  area().addEventListener('input', () => {
    if (!showingError) return;
    const result = parse();
    if (result.error) showError(result.error);
    else clearError();
  });
  $('cmd-send').addEventListener('click', submit);
  onPhase(updateSendable);
  $('cmd-format').addEventListener('click', format);
  hint();
}

