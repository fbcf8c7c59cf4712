/* What a head's description says, in words, and which of the card's commands make sense
   in the state it describes. Pure functions of the description. */
import { describeValue } from './dom.js';

export const HEAD_STATES = {
  1: { text: 'found', tone: 'off', title: 'Found by the last search; not connected' },
  2: { text: 'reading calibration', tone: 'busy', title: 'Connected; reading its calibration' },
  3: { text: 'reading flash data', tone: 'busy', title: 'Connected; reading its flash and imager data' },
  4: { text: 'ready', tone: 'ok', title: 'Connected and ready for targets' },
  128: { text: 'failed', tone: 'bad', title: 'Answered with an error; the next search drops it' },
};
export const LINK_NAMES = {
  Usb: 'serial (USB)',
  Ftdi: 'FTDI (USB)',
  WiFi: 'network (WiFi)',
  Default: 'default link',
  Unknown: 'unknown link',
};

export function headState(head) {
  const value = head.state;
  if (typeof value !== 'number') return null;
  const known = HEAD_STATES[value] || { text: `state ${value}`, tone: 'off', title: '' };
  // A disconnected head stays in the agent's table, found but without a link; connecting
  // opens its port again.
  if ('connection_type' in head && head.connection_type === null) {
    return { text: 'disconnected', tone: 'off', title: `No link; state ${known.text}. Connect opens it again` };
  }
  return known;
}

export function headModel(head) {
  if (head.tolva === true || head.headtypes === 0xF0) return 'Tolva';
  const unit = head.unit_type;
  if (unit === 4) return 'v4';
  if (unit === 0x42) return 'v4 mk2';
  if (unit === 5 || unit === 6) return `v5 (unit type ${unit})`;
  if (unit === 0xFF) return 'not identified';
  if (typeof unit === 'number') return `unit type ${unit}`;
  return typeof head.model === 'string' && head.model ? head.model : null;
}

// headtypes is 0 until the head has reported it; 16 or more means two servo heads.
export function headCount(head) {
  const type = head.headtypes;
  if (typeof type !== 'number' || type === 0 || type === 0xF0) return null;
  return type >= 16 ? 'two heads' : 'one head';
}

export function headFirmware(head) {
  if (!('firmware' in head)) return null;
  const firmware = head.firmware === null ? 'not read yet' : describeValue(head.firmware);
  const boot = head.bootloader === null || head.bootloader === undefined ? '' : `, bootloader ${describeValue(head.bootloader)}`;
  return firmware + boot;
}

export function headLink(head) {
  if (!('connection_type' in head)) return null;
  if (head.connection_type === null) return 'no link';
  const name = (type) => LINK_NAMES[type] || describeValue(type);
  const alternatives = Array.isArray(head.alt_connection_types) ? head.alt_connection_types.map(name) : [];
  return name(head.connection_type) + (alternatives.length ? `, also ${alternatives.join(', ')}` : '');
}

// The head has a link: a search found it and no disconnect closed it since.
export function hasLink(head) {
  return !('connection_type' in head) || head.connection_type !== null;
}

export function isV5(head) {
  return head.unit_type === 5 || head.unit_type === 6;
}

// The card's commands and whether each makes sense now: a head is connected from found
// (or failed, or disconnected), disconnected while connected, sent targets only when
// ready, asked for its battery once connected, and given HEX firmware over a link (a v5
// head takes partitions from a manifest instead, which the page does not send).
export function headActions(head) {
  const state = head.state;
  const linked = hasLink(head);
  const connected = linked && (state === 2 || state === 3 || state === 4 || state === 128);
  const ready = linked && state === 4;
  return {
    connect: !linked || state === 1 || state === 128,
    disconnect: connected,
    demo: ready,
    stop: ready,
    battery: connected,
    firmware: linked && !isV5(head),
  };
}
