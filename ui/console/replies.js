/* Which incoming message answers which command the page sent. The protocol has no request
   ids: a reply names itself in "response" (usually the command's name, for some commands
   another name, listed below), and failures come back as "agenterror" carrying the command.
   Many commands answer nothing at all on success, so a command that sees no reply within
   the time-out is reported as such rather than taken for a success. */

const TIMEOUT_MS = 5000;
// A reply this late still settles the command, so a slow head search is not left
// marked as unanswered.
const LATE_MS = 60000;

function commandName(command) {
  if (command && typeof command === 'object' && !Array.isArray(command)) {
    return typeof command.cmd === 'string' ? command.cmd : '';
  }
  if (Array.isArray(command) && typeof command[0] === 'string') return command[0];
  return '';
}

function commandParams(command) {
  if (Array.isArray(command)) {
    const params = command[1];
    return params && typeof params === 'object' && !Array.isArray(params) ? params : {};
  }
  return command && typeof command === 'object' ? command : {};
}

function listsHead(message, serial) {
  return Array.isArray(message.simulators) &&
    message.simulators.some((head) => head && head.serial === serial);
}

// Replies whose name is not the command's own name (or not only).
const OTHER_REPLIES = {
  info: () => (m) => m.response === 'info!!',
  getobj: () => (m) => m.response === 'objects' || m.response === 'getobj',
  simlaunch: () => (m) => m.response === 'launching' || m.response === 'launched',
  simread: () => (m) => m.response === 'eeprom',
  simconnect: (params) => (m) =>
    (m.response === 'simulators' && listsHead(m, params.sim)) ||
    (m.response === 'simulator' && m.serial === params.sim),
  // Every client is sent the head list once a head is disconnected.
  simdisconnect: (params) => (m) => m.response === 'simulators' && listsHead(m, params.sim),
  // Long head operations answer with their progress while they run.
  simcalibrate: () => (m) => m.response === 'progress' || m.response === 'simcalibrate',
  simfirmware: () => (m) => m.response === 'progress' || m.response === 'simfirmware',
  simwrite: () => (m) => m.response === 'progress' || m.response === 'simwrite',
  imager: () => (m) => m.response === 'progress' || m.response === 'imager',
  tx: (params, myId) => (m) =>
    m.response === 'msg' && (params.to === 0 || (myId !== null && params.to === myId)),
};

function answers(name, params, myId) {
  if (typeof params.reply === 'string') return (m) => m.response === params.reply;
  const other = OTHER_REPLIES[name];
  if (other) return other(params, myId);
  return (m) => m.response === name;
}

// An "agenterror" carries the command object, its name, or null when the agent could
// not tell; null goes to the oldest command still waiting.
function failureOf(name, params, message) {
  const command = message.command;
  if (command === null || command === undefined) return true;
  if (typeof command === 'string') return command === name;
  if (commandName(command) !== name) return false;
  const sent = commandParams(command);
  return params.sim === undefined || sent.sim === undefined || sent.sim === params.sim;
}

// Commands that answer nothing when they succeed (only an "agenterror" when they fail):
// the agent carries them out, or hands them to a head, and says no more.
const QUIET_COMMANDS = new Set([
  'simprime', 'simstop', 'simpoint', 'simlaser', 'simcontrol', 'simconfig', 'simevents',
  'simhit', 'simblink', 'simimage', 'simreset', 'saveobj', 'delobj', 'cache', 'saveas',
  'log', 'appstop', 'tx', 'close', 'shutdown', 'startgm', 'stopgm', 'capturegm', 'zerogm',
  'projection', 'document', 'remote',
]);

// Those that answer nothing with some parameters only.
const QUIET_WHEN = {
  // Firmware, calibration and HEX writes report progress; EEPROM and flash bytes do not.
  simwrite: (params) => !('hex' in params),
  simcalibrate: (params) => !('clone' in params),
  // An EEPROM read is answered by "eeprom"; a flash page is only logged.
  simread: (params) => !('count' in params),
  jig: (params) => !('connect' in params),
  support: (params) => !('send' in params),
};

// A v5 head broadcasts no launch messages, so its "simlaunch" is quiet too.
function isV5(head) {
  return Boolean(head) && (head.unit_type === 5 || head.unit_type === 6);
}

// True when command, sent to a head described by head (or none), answers nothing on
// success.
export function answersNothing(command, head) {
  const name = commandName(command);
  if (QUIET_COMMANDS.has(name)) return true;
  if (QUIET_WHEN[name]) return QUIET_WHEN[name](commandParams(command));
  return name === 'simlaunch' && isV5(head);
}

// onChange(ticket) is called whenever a ticket's status changes; getMyId gives this
// page's connection id (null before the hello); headOf(serial) the head's description,
// for the commands whose replies depend on its model.
export function createReplyTracker(options) {
  const headOf = options.headOf || (() => null);
  const timeoutMs = options.timeoutMs || TIMEOUT_MS;
  const lateMs = options.lateMs || LATE_MS;
  const now = options.now || (() => Date.now());
  const getMyId = options.getMyId || (() => null);
  let open = [];   // tickets still taking replies, oldest first

  function settle(ticket, status, message) {
    ticket.status = status;
    ticket.reply = message || null;
    ticket.settledAt = now();
    clearTimeout(ticket.timer);
    clearTimeout(ticket.expiry);
    open = open.filter((t) => t !== ticket);
    ticket.onChange(ticket);
  }

  // Starts waiting for the reply to command; returns the ticket.
  function track(command, onChange) {
    const name = commandName(command);
    const params = commandParams(command);
    const sim = typeof params.sim === 'string' ? params.sim : null;
    const quiet = answersNothing(command, sim === null ? null : headOf(sim));
    const ticket = {
      name,
      sim,
      // waiting | sent (nothing more comes unless it fails) | answered | failed | silent
      status: quiet ? 'sent' : 'waiting',
      reply: null,
      sentAt: now(),
      settledAt: null,
      timeoutMs,
      onChange: onChange || (() => {}),
      answers: quiet ? () => false : answers(name, params, getMyId()),
      fails: (message) => failureOf(name, params, message),
    };
    ticket.timer = setTimeout(() => {
      if (ticket.status !== 'waiting') return;
      ticket.status = 'silent';
      ticket.onChange(ticket);
    }, timeoutMs);
    ticket.expiry = setTimeout(() => { open = open.filter((t) => t !== ticket); }, lateMs);
    open.push(ticket);
    return ticket;
  }

  // Settles the oldest open ticket that message answers; returns it, or null.
  function offer(message) {
    if (!message || typeof message !== 'object' || Array.isArray(message)) return null;
    const failure = message.response === 'agenterror';
    const ticket = open.find((t) => (failure ? t.fails(message) : t.answers(message)));
    if (!ticket) return null;
    settle(ticket, failure ? 'failed' : 'answered', message);
    return ticket;
  }

  // A binary message: the answer to a "getbin".
  function offerBinary() {
    const ticket = open.find((t) => t.name === 'getbin');
    if (ticket) settle(ticket, 'answered', { response: 'binary' });
    return ticket || null;
  }

  // Forgets every open ticket, e.g. when the connection to the agent is lost.
  function abandon() {
    for (const ticket of open.slice()) {
      if (ticket.status === 'waiting') settle(ticket, 'silent', null);
    }
    open = [];
  }

  return { track, offer, offerBinary, abandon };
}

// A short text for a ticket's status, for the log and the head cards.
export function replyText(ticket) {
  const late = ticket.status === 'answered' && ticket.settledAt - ticket.sentAt > (ticket.timeoutMs || TIMEOUT_MS)
    ? ` after ${((ticket.settledAt - ticket.sentAt) / 1000).toFixed(1)} s` : '';
  switch (ticket.status) {
    case 'waiting': return 'waiting for a reply\u2026';
    case 'sent': return 'sent';
    case 'answered': return `reply: ${ticket.reply ? ticket.reply.response : '?'}${late}`;
    case 'failed': return `error: ${ticket.reply && ticket.reply.msg !== undefined ? String(ticket.reply.msg) : 'unknown'}`;
    case 'silent': return 'no reply (see the log)';
    default: return '';
  }
}

export { commandName };
export { commandParams };
