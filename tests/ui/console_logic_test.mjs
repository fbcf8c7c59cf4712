// The console page's pure logic, run by node: which commands answer nothing on success
// (per head model), how a command's ticket fares, and which card commands each head state
// enables.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { answersNothing, createReplyTracker, replyText } from '../../ui/console/replies.js';
import { headActions, headState } from '../../ui/console/head-words.js';

const v4 = { serial: 'BK1', unit_type: 4, connection_type: 'Usb', state: 4 };
const v5 = { serial: 'BK2', unit_type: 6, connection_type: 'Usb', state: 4 };

test('commands that answer nothing on success, per head model and parameters', () => {
  const cases = [
    [{ cmd: 'simprime', sim: 'BK1', points: [] }, v4, true],
    [{ cmd: 'simstop', sim: 'BK1' }, v4, true],
    [{ cmd: 'simlaunch', sim: 'BK1' }, v4, false],   // "launching" and "launched" follow
    [{ cmd: 'simlaunch', sim: 'BK2' }, v5, true],    // a v5 head sends neither
    [{ cmd: 'simlaunch', sim: 'BK9' }, null, false], // an unknown head: wait for the reply
    [['simstop', { sim: 'BK1' }], v4, true],
    [{ cmd: 'simconnect', sim: 'BK1' }, v4, false],
    [{ cmd: 'simstatus', sim: 'BK1' }, v4, false],
    [{ cmd: 'simwrite', sim: 'BK1', addr: 0, data: [1] }, v4, true],
    [{ cmd: 'simwrite', sim: 'BK1', addr: 0, hex: ':00000001FF' }, v4, false],
    [{ cmd: 'simread', sim: 'BK1', addr: 0, count: 4 }, v4, false],
    [{ cmd: 'simcalibrate', sim: 'BK1', eeprom: { servos: [1, null, null, null] } }, v4, true],
    [{ cmd: 'simcalibrate', sim: 'BK1', clone: 'auto' }, v4, false],
    [{ cmd: 'jig', state: 7 }, null, true],
    [{ cmd: 'jig', connect: '1' }, null, false],
    [{ cmd: 'info' }, null, false],
    [{ cmd: 'saveobj', obj: 'a' }, null, true],
  ];
  for (const [command, head, quiet] of cases) {
    assert.equal(answersNothing(command, head), quiet, JSON.stringify(command));
  }
});

function tracker(heads) {
  return createReplyTracker({ timeoutMs: 1, lateMs: 1000, headOf: (serial) => heads[serial] || null });
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 20));

test('a quiet command is sent at once and only a failure changes that', async () => {
  const replies = tracker({ BK2: v5 });
  const launch = replies.track({ cmd: 'simlaunch', sim: 'BK2' });
  assert.equal(launch.status, 'sent');
  assert.equal(replyText(launch), 'sent');
  assert.equal(replies.offer({ response: 'launching', heads: [1] }), null);
  await settled();
  assert.equal(launch.status, 'sent', 'a quiet command never turns into "no reply"');
  const stop = replies.track({ cmd: 'simstop', sim: 'BK2' });
  assert.equal(replies.offer({ response: 'agenterror', msg: 'unknown error', command: 'simstop' }), stop);
  assert.equal(stop.status, 'failed');
  assert.equal(replyText(stop), 'error: unknown error');
});

test('a command that should answer and does not shows no reply; its answer settles it', async () => {
  const replies = tracker({ BK1: v4 });
  const launch = replies.track({ cmd: 'simlaunch', sim: 'BK1' });
  assert.equal(launch.status, 'waiting');
  assert.equal(replies.offer({ response: 'launching', heads: [1] }), launch);
  assert.equal(replyText(launch), 'reply: launching');
  const status = replies.track({ cmd: 'simstatus', sim: 'BK1' });
  await settled();
  assert.equal(status.status, 'silent');
  assert.equal(replyText(status), 'no reply (see the log)');
});

test('the card commands each head state enables', () => {
  const usb = { unit_type: 4, connection_type: 'Usb' };
  const cases = [
    // state, description members, enabled commands, state in words
    [1, usb, ['connect', 'firmware'], 'found'],
    [2, usb, ['disconnect', 'battery', 'firmware'], 'reading calibration'],
    [3, usb, ['disconnect', 'battery', 'firmware'], 'reading flash data'],
    [4, usb, ['disconnect', 'demo', 'stop', 'battery', 'firmware'], 'ready'],
    [128, usb, ['connect', 'disconnect', 'battery', 'firmware'], 'failed'],
    [1, { unit_type: 4, connection_type: null }, ['connect'], 'disconnected'],
    [4, { unit_type: 6, connection_type: 'Usb' }, ['disconnect', 'demo', 'stop', 'battery'], 'ready'],
  ];
  for (const [state, members, enabled, words] of cases) {
    const head = { serial: 'BK1', state, ...members };
    const actions = headActions(head);
    assert.deepEqual(Object.keys(actions).filter((name) => actions[name]), enabled, JSON.stringify(head));
    assert.equal(headState(head).text, words, JSON.stringify(head));
  }
});
