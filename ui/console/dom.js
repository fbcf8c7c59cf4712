/* Small page helpers shared by the console's modules: element building, value wording,
   copying, and JSON shown with coloured tokens. */
import { formatJson } from './json.js';

export const ICONS = {
  logo: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="13" fill="none" stroke="currentColor" stroke-width="2.2"/><ellipse cx="16" cy="16" rx="7" ry="3.2" fill="currentColor"/><path d="M16 1.5v6M16 24.5v6M1.5 16h6M24.5 16h6" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/></svg>',
  head: '<svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="7" width="13" height="10" rx="2"/><path d="M16 10l5-2.5v9L16 14"/><circle cx="9.5" cy="12" r="2.2"/></svg>',
  noHeads: '<svg viewBox="0 0 48 48" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="6" y="15" width="26" height="19" rx="4"/><path d="M32 21l10-5v17l-10-5"/><circle cx="19" cy="24.5" r="4.5"/><path d="M6 41L42 7" opacity="0.55"/></svg>',
  search: '<svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"><circle cx="7" cy="7" r="4.6"/><path d="M10.5 10.5L14 14"/></svg>',
  copy: '<svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><rect x="5.5" y="5.5" width="8" height="8" rx="1.5"/><path d="M10.5 3.5V3a1.5 1.5 0 0 0-1.5-1.5H4A1.5 1.5 0 0 0 2.5 3v5A1.5 1.5 0 0 0 4 9.5h.5"/></svg>',
  message: '<svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z"/></svg>',
};


export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

// JSON text without the white space between tokens, strings left untouched.
export function squeezeJson(text) {
  let out = '';
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === '\\') out += text[++i] || '';
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
      out += c;
    } else if (c !== ' ' && c !== '\t' && c !== '\n' && c !== '\r') {
      out += c;
    }
  }
  return out;
}

export const pad = (n, width) => String(n).padStart(width || 2, '0');

export function clockTime(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function describeValue(value) {
  if (value === null || value === undefined) return '\u2014';
  if (typeof value === 'string') return value;
  return JSON.stringify(value);
}

// A stable, calm hue per message name so the same kind of message always looks alike;
// reds are left out so that only errors look alarming.
const BADGE_HUES = [40, 75, 110, 145, 170, 190, 205, 220, 240, 260, 285, 310];

export function hueOf(name) {
  let hash = 2166136261;
  for (let i = 0; i < name.length; i++) {
    hash ^= name.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return BADGE_HUES[hash % BADGE_HUES.length];
}

export function setFact(id, text, title) {
  const node = $(id);
  const missing = text === null || text === undefined || text === '';
  node.textContent = missing ? '\u2014' : describeValue(text);
  node.classList.toggle('empty', missing);
  node.title = missing ? '' : (title || describeValue(text));
}



export function copyText(text, button) {
  const done = () => {
    const old = button.title;
    button.title = 'Copied';
    button.style.color = 'var(--ok)';
    setTimeout(() => { button.title = old; button.style.color = ''; }, 1200);
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, () => fallbackCopy(text) && done());
  } else if (fallbackCopy(text)) {
    done();
  }
}

export function fallbackCopy(text) {
  const area = el('textarea');
  area.value = text;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
  area.remove();
  return ok;
}

// Pretty JSON with coloured tokens, built from text nodes so nothing is parsed as HTML.
const JSON_TOKEN = /("(?:\\u[0-9a-fA-F]{4}|\\[^u]|[^\\"])*")(\s*:)?|\b(true|false|null)\b|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)/g;

export function prettyJson(value) {
  const pre = el('pre', 'json');
  const text = formatJson(value);
  if (text === undefined) {
    pre.textContent = String(value);
    return pre;
  }
  let last = 0;
  for (const match of text.matchAll(JSON_TOKEN)) {
    if (match.index > last) pre.appendChild(document.createTextNode(text.slice(last, match.index)));
    let cls = 'j-num';
    if (match[1] !== undefined) cls = match[2] ? 'j-key' : 'j-str';
    else if (match[3] !== undefined) cls = 'j-lit';
    pre.appendChild(el('span', cls, match[1] !== undefined ? match[1] : match[0]));
    if (match[2]) pre.appendChild(document.createTextNode(match[2]));
    last = match.index + match[0].length;
  }
  if (last < text.length) pre.appendChild(document.createTextNode(text.slice(last)));
  return pre;
}
