/* The heads panel: one card per head in the agent's list, saying its state in words, its
   model, firmware and link, its last battery, power, button and acoustic reports, and
   offering the commands that make sense in its state; the card's last command shows how
   it fared. What the page keeps per head goes when the head leaves the list or a new
   hello arrives (the agent may have restarted). */
import { $, el, ICONS, isObject, describeValue, prettyJson, clockTime } from './dom.js';
import { state } from './state.js';
import { send, onResponse, onPhase, onSent } from './connection.js';
import { replyText, commandName, commandParams } from './replies.js';
import * as canvas from './canvas.js';
import * as firmware from './firmware.js';
import { headState, headModel, headCount, headFirmware, headLink, headActions as allowedActions } from './head-words.js';

// Members a head description may carry beyond those the card names in words.
const HEAD_FIELDS = ['serial', 'name', 'type', 'state', 'connected', 'connection'];
// Two aim points, enough to see a target cross the wall.
const DEMO_POINTS = [{ x: 8000, y: 7000 }, { x: 9000, y: 7500 }];

function setHeads(list) {
  state.heads = Array.isArray(list) ? list : [];
  state.headsNote = null;
  forgetHeadsNotListed();
  renderHeads();
}

// What the page kept for a head that left the list is not shown on another that comes
// under its name.
function forgetHeadsNotListed() {
  const listed = new Set(state.heads.filter(isObject).map((h) => h.serial));
  for (const kept of [state.targets, state.headActions, state.headEvents]) {
    for (const serial of [...kept.keys()]) if (!listed.has(serial)) kept.delete(serial);
  }
}

// A new hello: the agent may have restarted, so nothing the page kept per head holds.
function onHello(hello) {
  state.targets.clear();
  state.headActions.clear();
  state.headEvents.clear();
  state.unattributed = null;
  const sims = hello.simulators;
  setHeads(isObject(sims) ? sims.simulators : sims);
}

// One head's description on its own (sent when a head's link reports an error).
function onHeadDescription(head) {
  if (typeof head.serial !== 'string') return;
  const at = state.heads.findIndex((h) => isObject(h) && h.serial === head.serial);
  if (at >= 0) state.heads[at] = head;
  else state.heads.push(head);
  renderHeads();
}

export function searchHeads() {
  if (send({ cmd: 'simulators' })) {
    state.headsNote = { error: false, text: 'Searching for heads\u2026' };
  } else {
    state.headsNote = { error: true, text: 'Not connected to the agent.' };
  }
  renderHeads();
}

function renderHeads() {
  const box = $('heads');
  box.textContent = '';
  $('heads-count').textContent = String(state.heads.length);
  // The empty state carries its own search button.
  $('heads-search').hidden = !state.heads.length;
  if (!state.heads.length) {
    const empty = el('div', 'empty');
    empty.innerHTML = ICONS.noHeads;
    empty.appendChild(el('div', 'empty-title', 'No simulator heads found'));
    empty.appendChild(el('p', null, 'Plug in a head or put it on the network, then search again.'));
    const button = el('button', 'btn', 'Search for heads');
    button.type = 'button';
    button.addEventListener('click', searchHeads);
    empty.appendChild(button);
    if (state.headsNote) empty.appendChild(headsNote());
    box.appendChild(empty);
    return;
  }
  if (state.headsNote) box.appendChild(headsNote());
  if (state.unattributed) box.appendChild(el('div', 'note info unattributed', state.unattributed));
  state.heads.forEach((head, index) => box.appendChild(headCard(head, index)));
  // Canvases have their size only once they are in the page.
  for (const card of box.querySelectorAll('.head-card[data-serial]')) drawHeadTarget(card.dataset.serial);
}

function headsNote() {
  return el('div', state.headsNote.error ? 'note' : 'note info', state.headsNote.text);
}

function cardOf(serial) {
  for (const card of $('heads').querySelectorAll('.head-card')) {
    if (card.dataset.serial === serial) return card;
  }
  return null;
}

// ---- the card

function headCard(head, index) {
  const card = el('article', 'head-card');
  const fields = isObject(head) ? head : { value: head };
  const serial = typeof fields.serial === 'string' && fields.serial ? fields.serial : null;
  if (serial) card.dataset.serial = serial;
  const top = el('div', 'head-top');
  const icon = el('div', 'head-icon');
  icon.innerHTML = ICONS.head;
  top.appendChild(icon);
  const main = el('div', 'head-main');
  const title = fields.name || serial || `Head ${index + 1}`;
  main.appendChild(el('div', 'head-title', describeValue(title)));
  const sub = [headModel(fields), headCount(fields)].filter(Boolean);
  if (sub.length) main.appendChild(el('div', 'head-sub', sub.join(' \u00b7 ')));
  top.appendChild(main);
  const headStateNow = headState(fields);
  if (headStateNow) {
    const pill = el('span', `pill head-state ${headStateNow.tone}`, headStateNow.text);
    pill.title = `${headStateNow.title ? `${headStateNow.title} ` : ''}(state ${fields.state})`.trim();
    top.appendChild(pill);
  } else if ('connected' in fields) {
    const on = fields.connected === true;
    top.appendChild(el('span', on ? 'pill ok' : 'pill off', on ? 'Connected' : 'Not connected'));
  }
  card.appendChild(top);

  const list = el('dl', 'head-fields');
  const row = (key, value) => {
    list.appendChild(el('dt', null, key));
    const dd = el('dd', null, value);
    dd.title = value;
    list.appendChild(dd);
  };
  const model = headModel(fields);
  if (model) row('model', model);
  const firmware = headFirmware(fields);
  if (firmware) row('firmware', firmware);
  const link = headLink(fields);
  if (link) row('link', link);
  if (serial) {
    const events = state.headEvents.get(serial) || {};
    for (const key of ['battery', 'power', 'buttons', 'acoustic']) row(key, events[key] || 'not reported yet');
  }
  // Members already in the title line are not repeated below it.
  const shown = new Set(['connected']);
  if (headStateNow) shown.add('state');
  if (fields.name) shown.add('name');
  else if (fields.serial) shown.add('serial');
  for (const key of HEAD_FIELDS) {
    if (!(key in fields) || shown.has(key)) continue;
    let value = describeValue(fields[key]);
    if (key === 'connection' && fields[key] === state.myId && state.myId !== null) value += ' (you)';
    row(key, value);
  }
  if (list.childNodes.length) card.appendChild(list);

  if (serial) {
    card.appendChild(headActions(serial, fields));
    const action = el('div', 'head-action');
    action.setAttribute('aria-live', 'polite');
    card.appendChild(action);
    showHeadAction(card, serial);
    const picture = el('canvas', 'head-target');
    picture.setAttribute('role', 'img');
    card.appendChild(picture);
    card.appendChild(el('div', 'head-target-note'));
  }

  const raw = el('details', 'raw');
  raw.appendChild(el('summary', null, 'Raw JSON'));
  raw.addEventListener('toggle', () => {
    if (raw.open && raw.childNodes.length === 1) raw.appendChild(prettyJson(head));
  });
  card.appendChild(raw);
  return card;
}

// The everyday head commands, each enabled only where it makes sense in the head's state.
// A command's run gives the tickets it sent (none when not connected to the agent).
function headActions(serial, head) {
  const bar = el('div', 'head-actions');
  const allowed = allowedActions(head);
  const button = (label, title, enabled, run) => {
    const node = el('button', 'btn btn-small head-cmd', label);
    node.type = 'button';
    node.title = title;
    node.disabled = state.phase !== 'open' || !enabled;
    node.addEventListener('click', () => runHeadAction(serial, label, run));
    bar.appendChild(node);
  };
  const command = (value) => () => [send(value, undefined, headActionChanged(serial))];
  button('Connect', `Send {"cmd":"simconnect","sim":"${serial}"}`, allowed.connect,
    command({ cmd: 'simconnect', sim: serial }));
  button('Disconnect', `Send {"cmd":"simdisconnect","sim":"${serial}"}`, allowed.disconnect,
    command({ cmd: 'simdisconnect', sim: serial }));
  button('Demo target', `Send a two-point {"cmd":"simprime"} and {"cmd":"simlaunch"} to ${serial}`, allowed.demo, () => {
    const primed = send({ cmd: 'simprime', sim: serial, points: DEMO_POINTS }, undefined, headActionChanged(serial));
    if (!primed) return [null];
    return [primed, send({ cmd: 'simlaunch', sim: serial }, undefined, headActionChanged(serial))];
  });
  button('Stop', `Send {"cmd":"simstop","sim":"${serial}"}`, allowed.stop,
    command({ cmd: 'simstop', sim: serial }));
  button('Battery', `Send {"cmd":"simstatus","sim":"${serial}"}`, allowed.battery,
    command({ cmd: 'simstatus', sim: serial }));
  button('Firmware\u2026', `Choose a HEX file and send it as {"cmd":"simfirmware","sim":"${serial}","firmware":"data:;base64,\u2026"}`,
    allowed.firmware, () => firmware.chooseAndSend(serial, {
      sent: (ticket) => {
        const action = state.headActions.get(serial);
        if (action) action.tickets = [ticket];
        headActionChanged(serial)();
      },
      changed: headActionChanged(serial),
      // No file chosen: nothing was sent, so the card has nothing to say.
      cancelled: () => {
        state.headActions.delete(serial);
        headActionChanged(serial)();
      },
    }));
  return bar;
}

function runHeadAction(serial, label, run) {
  const tickets = run();
  state.headActions.set(serial, { label, tickets, offline: tickets.length > 0 && !tickets[0] });
  const card = cardOf(serial);
  if (card) showHeadAction(card, serial);
}

function headActionChanged(serial) {
  return () => {
    const card = cardOf(serial);
    if (card) showHeadAction(card, serial);
  };
}

function showHeadAction(card, serial) {
  const line = card.querySelector('.head-action');
  const action = state.headActions.get(serial);
  if (!line) return;
  line.hidden = !action;
  if (!action) return;
  if (action.offline) {
    line.dataset.status = 'failed';
    line.textContent = `${action.label}: not sent, not connected to the agent`;
    return;
  }
  if (!action.tickets.length) {
    line.dataset.status = 'waiting';
    line.textContent = `${action.label}: choose a file\u2026`;
    return;
  }
  // A command of several shows the first that failed, else the last.
  const ticket = action.tickets.find((t) => t && t.status === 'failed') || action.tickets[action.tickets.length - 1];
  line.dataset.status = ticket ? ticket.status : 'failed';
  line.textContent = `${action.label}: ${ticket ? replyText(ticket) : 'not sent, not connected to the agent'}`;
}

// ---- last target and shots

function targetOf(serial) {
  if (!state.targets.has(serial)) state.targets.set(serial, { points: [], shots: [] });
  return state.targets.get(serial);
}

// Remembers the aim points of a "simprime" the page sends, whichever way it is sent.
function noteTrajectory(command) {
  if (commandName(command) !== 'simprime') return;
  const params = commandParams(command);
  if (typeof params.sim !== 'string') return;
  targetOf(params.sim).points = canvas.primePoints(params);
  drawHeadTarget(params.sim);
}

function onShot(message) {
  if (typeof message.serial !== 'string') return;
  const target = targetOf(message.serial);
  target.shots.push(...canvas.shotBoxes(message));
  if (target.shots.length > canvas.SHOT_LIMIT) target.shots.splice(0, target.shots.length - canvas.SHOT_LIMIT);
  drawHeadTarget(message.serial);
}

function drawHeadTarget(serial) {
  const card = cardOf(serial);
  const picture = card && card.querySelector('canvas.head-target');
  if (!picture) return;
  const target = targetOf(serial);
  const head = state.heads.find((h) => isObject(h) && h.serial === serial);
  canvas.drawTarget(picture, { points: target.points, shots: target.shots, range: canvas.servoRange(head) });
  const parts = [];
  if (target.points.length) {
    const heads = [...new Set(target.points.map((p) => p.head))].join(' and ');
    parts.push(`last trajectory: ${target.points.length} point${target.points.length === 1 ? '' : 's'} for head ${heads}`);
  }
  const last = target.shots[target.shots.length - 1];
  if (last) {
    const centre = `(${Math.round((last.minx + last.maxx) / 2)}, ${Math.round((last.miny + last.maxy) / 2)})`;
    const time = last.time === null ? '' : ` at ${last.time.toFixed(3)} s`;
    parts.push(`${target.shots.length} shot box${target.shots.length === 1 ? '' : 'es'}, last: imager ${last.imager} ${centre}${time}`);
  }
  const note = card.querySelector('.head-target-note');
  note.textContent = parts.length ? parts.join(' \u00b7 ') : 'Send a target to see it here; shots appear as the head reports them.';
  picture.setAttribute('aria-label', note.textContent);
}

export function redrawTargets() {
  for (const card of $('heads').querySelectorAll('.head-card[data-serial]')) drawHeadTarget(card.dataset.serial);
}


// ---- what the heads report besides shots

function eventsOf(serial) {
  if (!state.headEvents.has(serial)) state.headEvents.set(serial, {});
  return state.headEvents.get(serial);
}

function connectedHeads() {
  return state.heads.filter((h) => isObject(h) && typeof h.serial === 'string' &&
    h.connection_type !== null && [2, 3, 4, 128].includes(h.state));
}

// A report for its head. "power", "buttons" and "acoustic" name none (serial null): they
// belong to the one connected head, and to none when several are, which the panel says.
function report(serial, key, text) {
  const at = clockTime(new Date()).slice(0, 8);
  let owner = serial;
  if (owner === null) {
    const connected = connectedHeads();
    if (connected.length !== 1) {
      state.unattributed = `${key}: ${text} at ${at} \u2014 the agent does not say which head; ${connected.length} heads are connected`;
      renderHeads();
      return;
    }
    owner = connected[0].serial;
  }
  eventsOf(owner)[key] = `${text} (at ${at})`;
  renderHeads();
}

// The reply to a "simstatus" names no head; the command that it answers does.
function onStatusReply(message) {
  const asked = [...state.headActions.entries()]
    .find(([, action]) => action.tickets.some((t) => t && t.reply === message));
  report(asked ? asked[0] : null, 'battery', describeValue(message.battery));
}

function onAgentError(message) {
  const command = message.command;
  const name = isObject(command) ? command.cmd : Array.isArray(command) ? command[0] : command;
  if (name === 'simulators') {
    state.headsNote = { error: true, text: `Head search failed: ${describeValue(message.msg)}` };
    renderHeads();
  }
}

export function init() {
  onResponse('hello', onHello);
  onResponse('simulators', (m) => setHeads(m.simulators));
  // A head's own description carries its unit type; "simulator" also says "plugged",
  // "unplugged" and the like, which the list that follows shows.
  onResponse('simulator', (m) => { if ('unit_type' in m) onHeadDescription(m); });
  onResponse('shot', onShot);
  onResponse('agenterror', onAgentError);
  onResponse('status', (m) => report(typeof m.serial === 'string' ? m.serial : null, 'battery', describeValue(m.battery)));
  onResponse('simstatus', onStatusReply);
  onResponse('power', (m) => report(null, 'power', m.on ? 'on' : 'off'));
  onResponse('buttons', (m) => report(null, 'buttons', `state ${describeValue(m.state)}`));
  onResponse('acoustic', () => report(null, 'acoustic', 'sound heard'));
  onResponse('acoustic_info', (m) => report(null, 'acoustic', `peak ${describeValue(m.peak)}`));
  onSent(noteTrajectory);
  onPhase(renderHeads);
  renderHeads();
}
