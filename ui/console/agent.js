/* The agent's facts (from its hello) and the panel of client connections. The head list a
   hello carries goes to the cards, which hear the hello themselves. */
import { $, el, ICONS, setFact, describeValue, isObject, clockTime } from './dom.js';
import { state } from './state.js';
import { onResponse, onPhase } from './connection.js';
import * as composer from './composer.js';

const FLAG_NAMES = [
  [0x1, 'several displays'],
  [0x2, 'started by the shell'],
  [0x100, 'no WebSocket server'],
  [0x200, 'no HTTP server'],
  [0x400, 'no TCP command server'],
  [0x1000, 'head search at start'],
];

function languageName(code) {
  if (typeof code !== 'string' || !code) return '';
  try {
    const tag = code.replace('_', '-');
    const names = new Intl.DisplayNames([navigator.language || 'en', 'en'], { type: 'language' });
    const name = names.of(tag);
    return name && name.toLowerCase() !== tag.toLowerCase() ? name : '';
  } catch (e) {
    return '';
  }
}

function decodeFlags(flags) {
  if (typeof flags !== 'number') return '';
  const names = FLAG_NAMES.filter(([bit]) => (flags & bit) !== 0).map(([, name]) => name);
  return names.length ? names.join(', ') : 'no flags set';
}

function onHello(hello) {
  state.myId = typeof hello.connection_id === 'number' ? hello.connection_id : null;
  if (state.myId !== null) {
    setFact('f-conn', `#${state.myId}`);
    $('f-conn').appendChild(el('span', 'you-tag', 'you'));
    $('f-conn-sub').textContent = 'this browser tab';
  } else {
    setFact('f-conn', null);
    $('f-conn-sub').textContent = '';
  }
  setFact('f-package', hello.package);
  $('f-platform').textContent = hello.platform ? `on ${hello.platform}` : '';
  setFact('f-lang', hello.lang);
  $('f-lang-sub').textContent = languageName(hello.lang);
  setFact('f-storage', hello.storage);
  $('copy-storage').hidden = !hello.storage;
  renderDetails(hello);

  state.connections = Array.isArray(hello.connections) ? hello.connections : [];
  state.lastChange = null;
  renderConnections();
  document.title = hello.package ? `bkagent console \u00b7 ${hello.package}` : 'bkagent console';
}

function renderDetails(hello) {
  const box = $('f-details');
  box.textContent = '';
  const chip = (label, value, title) => {
    const node = el('span', 'chip');
    node.appendChild(document.createTextNode(label));
    node.appendChild(el('b', null, value));
    if (title) node.title = title;
    box.appendChild(node);
  };
  if (typeof hello.flags === 'number') {
    chip('flags', `0x${hello.flags.toString(16).padStart(4, '0')}`, decodeFlags(hello.flags));
  }
  if (typeof hello.multimon === 'boolean') chip('displays', hello.multimon ? 'several' : 'one');
  if (Array.isArray(hello.triggers)) chip('triggers', String(hello.triggers.length));
  if ('config' in hello) chip('config', hello.config === null ? 'none' : 'loaded');
  if (hello.bkcm === true) chip('compute module', 'yes');
  if ('v4data' in hello && hello.v4data !== null) chip('earlier version data', 'found');
}

function onClients(message) {
  state.connections = Array.isArray(message.connections) ? message.connections : [];
  const at = clockTime(new Date()).slice(0, 8);
  if (typeof message.new_connection === 'number') {
    state.lastChange = { id: message.new_connection, text: `#${message.new_connection} joined at ${at}`, fresh: true };
  } else if (typeof message.closed_connection === 'number') {
    state.lastChange = { id: message.closed_connection, text: `#${message.closed_connection} left at ${at}`, fresh: false };
  }
  renderConnections();
}

// ---------------------------------------------------------------- connections panel

export function renderConnections() {
  const list = $('conns');
  list.textContent = '';
  const connections = state.connections
    .filter((c) => isObject(c))
    .slice()
    .sort((a, b) => (Number(a.id) || 0) - (Number(b.id) || 0));
  $('conns-count').textContent = String(connections.length);
  if (!connections.length) {
    list.appendChild(el('li', 'conn-empty', state.phase === 'open' ? 'No connections reported yet.' : 'Not connected to the agent.'));
  }
  for (const conn of connections) {
    const item = el('li');
    const isMe = state.myId !== null && conn.id === state.myId;
    if (isMe) item.classList.add('me');
    if (state.lastChange && state.lastChange.fresh && state.lastChange.id === conn.id) item.classList.add('fresh');
    item.appendChild(el('span', 'conn-id', `#${describeValue(conn.id)}`));
    const uri = el('span', 'conn-uri', conn.uri ? String(conn.uri) : '\u2014');
    uri.title = conn.uri ? String(conn.uri) : '';
    item.appendChild(uri);
    if (isMe) item.appendChild(el('span', 'you-tag', 'you'));
    const tx = el('button', 'icon-btn');
    tx.type = 'button';
    tx.title = `Write a message to #${describeValue(conn.id)}`;
    tx.innerHTML = ICONS.message;
    tx.addEventListener('click', () => composer.fill({ cmd: 'tx', to: conn.id, text: '' }, -2));
    item.appendChild(tx);
    list.appendChild(item);
  }
  if (state.lastChange) state.lastChange.fresh = false;
  const note = $('conns-note');
  note.hidden = !state.lastChange;
  note.textContent = state.lastChange ? state.lastChange.text : '';
}

export function init() {
  onResponse('hello', onHello);
  onResponse('clients', onClients);
  onPhase(renderConnections);
  renderConnections();
}
