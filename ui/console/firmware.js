/* Firmware for a head from a file the user chooses ("simfirmware" with the file as a
   data URL), and the progress panel every long head operation reports to. */
import { $ } from './dom.js';
import { send, onResponse, onSent } from './connection.js';
import { commandName, commandParams } from './replies.js';

const PHASE_NAMES = { program: 'Writing', verify: 'Verifying', read: 'Reading back' };
// The agent takes HEX text as "data:;base64,…" (or "data:text/plain;base64,…").
const DATA_URL_PREFIX = 'data:;base64,';

// The head the last long operation the page sent is for, named in the progress title.
let operationHead = null;

// Opens the file chooser; once a file is chosen, sends it to the head. The card hears
// through on: sent(ticket) once the command went, changed(ticket) as it fares, and
// cancelled() when no file was chosen. Gives no tickets yet: the card says a file is awaited.
export function chooseAndSend(serial, on) {
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = '.hex,.ihex,text/plain';
  input.hidden = true;
  input.className = 'firmware-file';
  input.dataset.serial = serial;
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.remove();
    if (file) readAndSend(serial, file, on);
    else on.cancelled();
  });
  input.addEventListener('cancel', () => {
    input.remove();
    on.cancelled();
  });
  document.body.appendChild(input);
  input.click();
  return [];
}

function readAndSend(serial, file, on) {
  const reader = new FileReader();
  reader.onload = () => {
    const url = String(reader.result);
    const firmware = DATA_URL_PREFIX + url.slice(url.indexOf(',') + 1);
    showProgress(`${serial}: sending ${file.name}`, 'running', 0, '');
    on.sent(send({ cmd: 'simfirmware', sim: serial, firmware }, undefined, on.changed));
  };
  reader.onerror = () => showProgress(`${serial}: ${file.name} could not be read`, 'failed', null, '');
  reader.readAsDataURL(file);
}

function phaseName(phase) {
  if (typeof phase !== 'string' || !phase) return 'In progress';
  return PHASE_NAMES[phase] || phase.charAt(0).toUpperCase() + phase.slice(1);
}

// Long head operations (firmware, calibration, memory writes) report
// {"progress": n, "total": t, "phase": ...} as they go, {"phase": ..., "error": true} on
// a verification mismatch and {"complete": true, "error": failing page or 0} at the end.
function onProgress(message) {
  const hasCount = typeof message.progress === 'number' && typeof message.total === 'number' && message.total > 0;
  let tone = 'running';
  let title = phaseName(message.phase);
  let count = '';
  let fraction = null;
  if (message.complete === true) {
    const failedPage = typeof message.error === 'number' && message.error > 0 ? message.error : null;
    tone = failedPage || message.error === true ? 'failed' : 'done';
    title = failedPage ? `Failed: page ${failedPage} did not verify` : tone === 'failed' ? 'Failed' : 'Complete';
    if (tone === 'done') fraction = 1;
  } else if (message.error === true) {
    tone = 'failed';
    title = `${title}: mismatch`;
  } else if (hasCount) {
    fraction = Math.min(1, Math.max(0, message.progress / message.total));
    count = `${message.progress} of ${message.total} \u00b7 ${Math.round(fraction * 100)}%`;
  }
  showProgress(operationHead ? `${operationHead}: ${title}` : title, tone, fraction, count);
}

// Without a fraction the bar keeps where it was, so a failure shows how far it got.
function showProgress(title, tone, fraction, count) {
  const box = $('progress');
  box.hidden = false;
  box.dataset.tone = tone;
  $('progress-title').textContent = title;
  $('progress-count').textContent = count;
  if (fraction !== null) {
    $('progress-bar').style.width = `${(fraction * 100).toFixed(1)}%`;
    $('progress-track').setAttribute('aria-valuenow', String(Math.round(fraction * 100)));
  }
}

// The long head operations, whose progress names their head.
const LONG_OPERATIONS = new Set(['simfirmware', 'simcalibrate', 'simwrite', 'imager']);

// Hides the panel: at a new hello nothing it showed holds.
export function reset() {
  operationHead = null;
  $('progress').hidden = true;
}

export function init() {
  onResponse('progress', onProgress);
  onResponse('hello', reset);
  onSent((command) => {
    if (!LONG_OPERATIONS.has(commandName(command))) return;
    const sim = commandParams(command).sim;
    operationHead = typeof sim === 'string' ? sim : null;
  });
  $('progress-close').addEventListener('click', () => { $('progress').hidden = true; });
}
