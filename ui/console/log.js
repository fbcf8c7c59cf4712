/* The live log: every message to and from the agent, newest at the bottom, filterable,
   each opening to its whole JSON; a sent command shows how it fared. */
import { $, el, clockTime, hueOf, copyText, prettyJson, isObject } from './dom.js';
import { formatJson } from './json.js';
import { replyText } from './replies.js';
import * as composer from './composer.js';

const LOG_LIMIT = 1000;

const entries = [];          // { node, haystack }
let pending = [];
let flushScheduled = false;
let stick = true;
let unseen = 0;
let filter = '';

function box() { return $('log'); }

function atBottom() {
  const list = box();
  return list.scrollHeight - list.scrollTop - list.clientHeight < 30;
}

function makeEntry(dir, name, compactText, detail, isError) {
  const node = el('div', 'entry');
  if (isError) node.classList.add('error');
  const row = el('div', 'entry-row');
  row.tabIndex = 0;
  row.setAttribute('role', 'button');
  row.appendChild(el('span', 't', clockTime(new Date())));
  row.appendChild(el('span', `dir ${dir}`, dir === 'in' ? '\u2190 in' : dir === 'out' ? 'out \u2192' : '\u2022'));
  const badge = el('span', 'badge', name || 'no name');
  if (isError) badge.classList.add('err');
  else if (!name) badge.classList.add('none');
  else badge.style.setProperty('--h', String(hueOf(name)));
  row.appendChild(badge);
  row.appendChild(el('span', 'compact', compactText));
  node.appendChild(row);

  const toggle = () => {
    // Selecting text inside an entry should not fold it away.
    if (String(window.getSelection ? window.getSelection() : '').length) return;
    const open = node.classList.toggle('open');
    if (open && !node.querySelector('.entry-detail')) {
      node.appendChild(detail());
      node.scrollIntoView({ block: 'nearest' });
    } else if (!open) {
      const d = node.querySelector('.entry-detail');
      if (d) d.remove();
    }
    // An entry opened near the bottom must not be scrolled away by the next message.
    onScroll();
  };
  row.addEventListener('click', toggle);
  row.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); }
  });
  const haystack = `${dir} ${name || ''} ${compactText}`.toLowerCase();
  return { node, haystack };
}

function detailFor(value, text, dir) {
  return () => {
    const wrap = el('div', 'entry-detail');
    const actions = el('div', 'entry-actions');
    const copy = el('button', 'btn btn-small', 'Copy');
    copy.type = 'button';
    copy.addEventListener('click', () => copyText(formatJson(value), copy));
    actions.appendChild(copy);
    if (dir === 'out') {
      const edit = el('button', 'btn btn-small', 'Edit in the command box');
      edit.type = 'button';
      edit.addEventListener('click', () => composer.fill(value));
      actions.appendChild(edit);
    }
    wrap.appendChild(actions);
    wrap.appendChild(value === undefined ? el('pre', 'json', text) : prettyJson(value));
    return wrap;
  };
}

function messageName(value) {
  if (isObject(value)) {
    if (typeof value.response === 'string') return value.response;
    if (typeof value.cmd === 'string') return value.cmd;
  }
  if (Array.isArray(value) && typeof value[0] === 'string') return value[0];
  return '';
}

// A message sent or received; returns its entry.
export function add(dir, value, text) {
  const name = messageName(value);
  const isError = isObject(value) && value.response === 'agenterror';
  const entry = makeEntry(dir, name, text, detailFor(value, text, dir), isError);
  queue(entry);
  return entry;
}

// Something the console itself noticed (closed connection, unparsable text).
export function addLocal(name, text, dir, isError) {
  const entry = makeEntry(dir || 'local', name, text, detailFor(undefined, text, dir), Boolean(isError));
  if (!isError) entry.node.classList.add('notice');
  queue(entry);
  return entry;
}

function tagOf(entry) {
  let tag = entry.node.querySelector('.reply-tag');
  if (!tag) {
    tag = el('span', 'reply-tag');
    entry.node.querySelector('.entry-row').appendChild(tag);
  }
  return tag;
}

// How a sent command fared: waiting, answered, failed or no reply.
export function showReply(entry, ticket) {
  const tag = tagOf(entry);
  tag.textContent = replyText(ticket);
  tag.dataset.status = ticket.status;
  tag.title = ticket.status === 'silent'
    ? `No message from the agent answered "${ticket.name}" within ${ticket.timeoutMs / 1000} s`
    : '';
}

// Which sent command a received message answers.
export function showAnswer(entry, ticket) {
  const tag = tagOf(entry);
  tag.textContent = `answers ${ticket.name || 'the command'}`;
  tag.dataset.status = 'answer';
}

function queue(entry) {
  pending.push(entry);
  if (pending.length > LOG_LIMIT) pending = pending.slice(-LOG_LIMIT);
  if (flushScheduled) return;
  flushScheduled = true;
  // Bursts are drawn once per frame; hidden tabs get no frames, so use a timer there.
  if (document.hidden) setTimeout(flush, 100);
  else requestAnimationFrame(flush);
}

function flush() {
  flushScheduled = false;
  if (!pending.length) return;
  const list = box();
  const wasAtBottom = stick;
  const fragment = document.createDocumentFragment();
  for (const entry of pending) {
    entry.node.classList.toggle('filtered', !matches(entry));
    fragment.appendChild(entry.node);
    entries.push(entry);
  }
  unseen += pending.length;
  pending = [];
  list.appendChild(fragment);

  if (entries.length > LOG_LIMIT) {
    const removed = entries.splice(0, entries.length - LOG_LIMIT);
    let removedHeight = 0;
    if (!wasAtBottom) for (const entry of removed) removedHeight += entry.node.offsetHeight;
    for (const entry of removed) entry.node.remove();
    // Keep what the reader is looking at in place when old entries go.
    if (!wasAtBottom) list.scrollTop -= removedHeight;
  }
  if (wasAtBottom) {
    list.scrollTop = list.scrollHeight;
    unseen = 0;
  }
  render();
}

function matches(entry) {
  return !filter || entry.haystack.includes(filter);
}

function setFilter(text) {
  filter = text.trim().toLowerCase();
  for (const entry of entries) entry.node.classList.toggle('filtered', !matches(entry));
  if (stick) box().scrollTop = box().scrollHeight;
  render();
}

function clear() {
  for (const entry of entries) entry.node.remove();
  entries.length = 0;
  pending = [];
  unseen = 0;
  stick = true;
  render();
}

function render() {
  $('log-count').textContent = String(entries.length);
  const shown = filter ? entries.filter(matches).length : entries.length;
  $('log-shown').textContent = filter ? `${shown} of ${entries.length} shown` : '';
  $('log-empty').hidden = entries.length > 0;
  if (filter && entries.length && !shown) {
    $('log-empty').hidden = false;
    $('log-empty').textContent = 'No message matches the filter.';
  } else {
    $('log-empty').textContent = 'Messages to and from the agent appear here.';
  }
  const jump = $('log-jump');
  jump.hidden = stick || unseen === 0;
  jump.textContent = `\u2193 ${unseen} new`;
}

function onScroll() {
  stick = atBottom();
  if (stick) unseen = 0;
  render();
}

function jumpToNewest() {
  const list = box();
  list.scrollTop = list.scrollHeight;
  stick = true;
  unseen = 0;
  render();
}

export function init() {
  box().addEventListener('scroll', onScroll, { passive: true });
  $('log-filter').addEventListener('input', (e) => setFilter(e.target.value));
  $('log-clear').addEventListener('click', clear);
  $('log-jump').addEventListener('click', jumpToNewest);
  render();
}

