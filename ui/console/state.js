/* What the page knows, shared by its modules: the connection, the agent's clients and
   heads, and what each head's card shows beyond its description. */
import { createReplyTracker } from './replies.js';

export const state = {
  socket: null,
  phase: 'connecting',     // connecting | open | closed
  attempt: 0,
  retryTimer: 0,
  countdownTimer: 0,
  retryAt: 0,
  myId: null,
  connections: [],
  heads: [],
  headsNote: null,
  lastChange: null,
  targets: new Map(),      // head serial -> { points, shots }: what its card draws
  headActions: new Map(),  // head serial -> { label, ticket }: the card's last command
  headEvents: new Map(),   // head serial -> { battery, power, buttons, acoustic }: its last reports
  unattributed: null,      // the last report that names no head, when several are connected
};

export function headOf(serial) {
  return state.heads.find((h) => h && h.serial === serial) || null;
}

export const replies = createReplyTracker({ getMyId: () => state.myId, headOf });
