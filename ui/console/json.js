/* JSON laid out for reading: objects one member a line, but arrays of plain values on one
   line (a 128-byte block is one wrapped line, not 128 lines), and small nested arrays and
   objects on one line where they fit. The text is still valid JSON. */

const INDENT = '  ';
const WIDTH = 72;

function isPlain(value) {
  return value === null || typeof value !== 'object';
}

// JSON.stringify's rules for what an object member or array element becomes.
function skipped(value) {
  return value === undefined || typeof value === 'function' || typeof value === 'symbol';
}

function members(object) {
  return Object.keys(object).filter((key) => !skipped(object[key]));
}

function plainText(value) {
  const text = JSON.stringify(value);
  return text === undefined ? 'null' : text;
}

function oneLine(value) {
  if (value && typeof value.toJSON === 'function') value = value.toJSON();
  if (isPlain(value)) return plainText(value);
  if (Array.isArray(value)) return `[${value.map(oneLine).join(', ')}]`;
  return `{${members(value).map((key) => `${JSON.stringify(key)}: ${oneLine(value[key])}`).join(', ')}}`;
}

// column: where the value starts on its line, so that a one-line form is kept only
// when the whole line stays within WIDTH.
function layout(value, indent, column, root) {
  if (value && typeof value.toJSON === 'function') value = value.toJSON();
  if (isPlain(value)) return plainText(value);
  const inner = indent + INDENT;
  if (Array.isArray(value)) {
    if (!value.length) return '[]';
    if (value.every((item) => isPlain(item) || skipped(item))) return oneLine(value);
    const flat = oneLine(value);
    if (!root && column + flat.length <= WIDTH) return flat;
    const lines = value.map((item) => inner + layout(item, inner, inner.length, false));
    return `[\n${lines.join(',\n')}\n${indent}]`;
  }
  const keys = members(value);
  if (!keys.length) return '{}';
  const flat = oneLine(value);
  if (!root && column + flat.length <= WIDTH) return flat;
  const lines = keys.map((key) => {
    const head = `${inner}${JSON.stringify(key)}: `;
    return head + layout(value[key], inner, head.length, false);
  });
  return `{\n${lines.join(',\n')}\n${indent}}`;
}

// The layout of value, or undefined for what JSON cannot carry (as JSON.stringify).
export function formatJson(value) {
  if (skipped(value)) return undefined;
  return layout(value, '', 0, true);
}
