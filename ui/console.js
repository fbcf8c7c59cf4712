/* The agent console: connects to the agent's WebSocket, shows what the agent reports
   (its hello, the client connections, the simulator heads with their last target and
   shots, the progress of long head operations) and keeps a live log of every message in
   both directions; the user can send any JSON command from the text box or drive a head
   from its card. console-json.js, console-replies.js and console-target.js load first. */
(function (bk) {
  'use strict';

  const WS_PORT = 11772;
  const WS_PROTOCOL = 'brask-websocket';
  const RETRY_DELAYS_MS = [1000, 2000, 5000];
  const LOG_LIMIT = 1000;
  const HISTORY_LIMIT = 50;
  const HISTORY_KEY = 'bkconsole.history';
  const QUICK_COMMANDS = ['info', 'clients', 'diag', 'servers'];
  // Members a head description may carry beyond those the card names in words.
  const HEAD_FIELDS = ['serial', 'name', 'type', 'state', 'connected', 'connection'];
  const HEAD_STATES = {
    1: { text: 'found', tone: 'off', title: 'Found by the last search; not connected' },
    2: { text: 'reading calibration', tone: 'busy', title: 'Connected; reading its calibration' },
    3: { text: 'reading flash data', tone: 'busy', title: 'Connected; reading its flash and imager data' },
    4: { text: 'ready', tone: 'ok', title: 'Connected and ready for targets' },
    128: { text: 'failed', tone: 'bad', title: 'Answered with an error; the next search drops it' },
  };
  const LINK_NAMES = {
    Usb: 'serial (USB)',
    Ftdi: 'FTDI (USB)',
    WiFi: 'network (WiFi)',
    Default: 'default link',
    Unknown: 'unknown link',
  };
  // Two aim points, enough to see a target cross the wall.
  const DEMO_POINTS = [{ x: 8000, y: 7000 }, { x: 9000, y: 7500 }];
  const PHASE_NAMES = { program: 'Writing', verify: 'Verifying', read: 'Reading back' };
  const FLAG_NAMES = [
    [0x1, 'several displays'],
    [0x2, 'started by the shell'],
    [0x100, 'no WebSocket server'],
    [0x200, 'no HTTP server'],
    [0x400, 'no TCP command server'],
    [0x1000, 'head search at start'],
  ];

  const ICONS = {
    logo: '<svg viewBox="0 0 32 32" aria-hidden="true"><circle cx="16" cy="16" r="13" fill="none" stroke="currentColor" stroke-width="2.2"/><ellipse cx="16" cy="16" rx="7" ry="3.2" fill="currentColor"/><path d="M16 1.5v6M16 24.5v6M1.5 16h6M24.5 16h6" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/></svg>',
    head: '<svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="7" width="13" height="10" rx="2"/><path d="M16 10l5-2.5v9L16 14"/><circle cx="9.5" cy="12" r="2.2"/></svg>',
    noHeads: '<svg viewBox="0 0 48 48" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="6" y="15" width="26" height="19" rx="4"/><path d="M32 21l10-5v17l-10-5"/><circle cx="19" cy="24.5" r="4.5"/><path d="M6 41L42 7" opacity="0.55"/></svg>',
    search: '<svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"><circle cx="7" cy="7" r="4.6"/><path d="M10.5 10.5L14 14"/></svg>',
    copy: '<svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><rect x="5.5" y="5.5" width="8" height="8" rx="1.5"/><path d="M10.5 3.5V3a1.5 1.5 0 0 0-1.5-1.5H4A1.5 1.5 0 0 0 2.5 3v5A1.5 1.5 0 0 0 4 9.5h.5"/></svg>',
    message: '<svg viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z"/></svg>',
  };

  // Static markup only: every value from the agent is set later through textContent.
  const TEMPLATE = `
<header class="topbar">
  <div class="brand">${ICONS.logo}
    <div><div class="brand-name">bkagent</div><div class="brand-sub">Host agent console</div></div>
  </div>
  <nav class="topbar-links"><a href="full.html">Full-window view</a></nav>
</header>
<section class="facts" aria-label="Agent">
  <div class="fact fact-status" id="status" data-state="connecting">
    <div class="fact-label">Agent</div>
    <div class="status-line"><span class="dot"></span><span id="status-text">Connecting\u2026</span></div>
    <div class="fact-sub"><span id="status-detail"></span> <button type="button" class="link-btn" id="retry-now" hidden>Retry now</button></div>
  </div>
  <div class="fact stale">
    <div class="fact-label">Connection</div>
    <div class="fact-value empty" id="f-conn">\u2014</div>
    <div class="fact-sub" id="f-conn-sub"></div>
  </div>
  <div class="fact stale">
    <div class="fact-label">Package</div>
    <div class="fact-value empty" id="f-package">\u2014</div>
    <div class="fact-sub" id="f-platform"></div>
  </div>
  <div class="fact stale">
    <div class="fact-label">Language</div>
    <div class="fact-value empty" id="f-lang">\u2014</div>
    <div class="fact-sub" id="f-lang-sub"></div>
  </div>
  <div class="fact fact-wide stale">
    <div class="fact-label">Storage folder
      <button type="button" class="icon-btn" id="copy-storage" title="Copy the path" hidden>${ICONS.copy}</button></div>
    <div class="fact-value mono empty" id="f-storage" title="">\u2014</div>
    <div class="chips" id="f-details"></div>
  </div>
</section>
<main class="layout">
  <div class="col-side">
    <section class="panel heads-panel stale" aria-labelledby="heads-title">
      <header class="panel-head">
        <h2 id="heads-title">Simulator heads <span class="count" id="heads-count">0</span></h2>
        <span class="spacer"></span>
        <button type="button" class="btn btn-small" id="heads-search" title="Send {&quot;cmd&quot;:&quot;simulators&quot;}">${ICONS.search}Search</button>
      </header>
      <div class="panel-body" id="heads"></div>
    </section>
    <section class="panel conns-panel stale" aria-labelledby="conns-title">
      <header class="panel-head">
        <h2 id="conns-title">Connections <span class="count" id="conns-count">0</span></h2>
      </header>
      <ul class="conn-list" id="conns"></ul>
      <div class="panel-foot" id="conns-note" hidden></div>
    </section>
  </div>
  <div class="col-main">
    <section class="panel composer" aria-labelledby="composer-title">
      <header class="panel-head">
        <h2 id="composer-title">Send a command</h2>
        <div class="quick" id="quick"><span class="quick-label">Quick:</span></div>
      </header>
      <div class="panel-body">
        <textarea id="cmd" rows="3" spellcheck="false" autocomplete="off" aria-label="JSON command"
          placeholder='{"cmd":"info"}    ["clients"]    {"cmd":"tx","to":0,"text":"hi"}'></textarea>
        <div class="composer-foot">
          <div class="composer-msg" id="cmd-msg" aria-live="polite"></div>
          <button type="button" class="btn btn-ghost" id="cmd-format" title="Pretty-print the JSON">Format</button>
          <button type="button" class="btn btn-primary" id="cmd-send">Send</button>
        </div>
      </div>
    </section>
    <section class="panel progress-panel" id="progress" data-tone="running" aria-labelledby="progress-title" hidden>
      <div class="progress-head">
        <span class="progress-title" id="progress-title"></span>
        <span class="progress-count" id="progress-count"></span>
        <span class="spacer"></span>
        <button type="button" class="icon-btn" id="progress-close" title="Hide">\u00d7</button>
      </div>
      <div class="progress-track" id="progress-track" role="progressbar" aria-labelledby="progress-title"
        aria-valuemin="0" aria-valuemax="100"><div class="progress-bar" id="progress-bar"></div></div>
    </section>
    <section class="panel log-panel" aria-labelledby="log-title">
      <header class="panel-head">
        <h2 id="log-title">Live log <span class="count" id="log-count">0</span></h2>
        <div class="log-tools">
          <span class="log-shown" id="log-shown"></span>
          <label class="filter">${ICONS.search}<input type="search" id="log-filter" placeholder="Filter messages" aria-label="Filter messages"></label>
          <button type="button" class="btn btn-small" id="log-clear">Clear</button>
        </div>
      </header>
      <div class="log" id="log" role="log" aria-live="off"></div>
      <div class="log-empty" id="log-empty">Messages to and from the agent appear here.</div>
      <button type="button" class="jump" id="log-jump" hidden>\u2193 Newest</button>
    </section>
  </div>
</main>`;

  // ---------------------------------------------------------------- helpers

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  // JSON text without the white space between tokens, strings left untouched.
  function squeezeJson(text) {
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

  const pad = (n, width) => String(n).padStart(width || 2, '0');

  function clockTime(date) {
    return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function describeValue(value) {
    if (value === null || value === undefined) return '\u2014';
    if (typeof value === 'string') return value;
    return JSON.stringify(value);
  }

  // A stable, calm hue per message name so the same kind of message always looks alike;
  // reds are left out so that only errors look alarming.
  const BADGE_HUES = [40, 75, 110, 145, 170, 190, 205, 220, 240, 260, 285, 310];

  function hueOf(name) {
    let hash = 2166136261;
    for (let i = 0; i < name.length; i++) {
      hash ^= name.charCodeAt(i);
      hash = Math.imul(hash, 16777619) >>> 0;
    }
    return BADGE_HUES[hash % BADGE_HUES.length];
  }

  function setFact(id, text, title) {
    const node = $(id);
    const missing = text === null || text === undefined || text === '';
    node.textContent = missing ? '\u2014' : describeValue(text);
    node.classList.toggle('empty', missing);
    node.title = missing ? '' : (title || describeValue(text));
  }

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

  function copyText(text, button) {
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

  function fallbackCopy(text) {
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

  function prettyJson(value) {
    const pre = el('pre', 'json');
    const text = bk.formatJson(value);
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

  // ---------------------------------------------------------------- state

  const state = {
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
  };

  const replies = bk.createReplyTracker({ getMyId: () => state.myId });

  function agentUrl() {
    const host = location.protocol === 'file:' || !location.hostname ? 'localhost' : location.hostname;
    return `ws://${host}:${WS_PORT}/`;
  }

  // ---------------------------------------------------------------- connection

  function connect() {
    clearTimeout(state.retryTimer);
    clearInterval(state.countdownTimer);
    setPhase('connecting');
    let socket;
    try {
      socket = new WebSocket(agentUrl(), WS_PROTOCOL);
    } catch (e) {
      log.addLocal('error', `Could not open the connection: ${e.message}`, 'local', true);
      scheduleRetry();
      return;
    }
    socket.binaryType = 'arraybuffer';
    state.socket = socket;

    socket.onopen = () => {
      if (state.socket !== socket) return;
      state.attempt = 0;
      setPhase('open');
    };
    socket.onmessage = (event) => {
      if (state.socket === socket) receive(event.data);
    };
    socket.onclose = (event) => {
      if (state.socket !== socket) return;
      state.socket = null;
      const wasOpen = state.phase === 'open';
      if (wasOpen) log.addLocal('closed', `Connection closed${event.code ? ` (code ${event.code})` : ''}`);
      // Replies to commands sent on this connection can no longer come.
      replies.abandon();
      scheduleRetry();
    };
    // Errors are always followed by close, which does the work.
    socket.onerror = () => {};
  }

  function scheduleRetry() {
    const delay = RETRY_DELAYS_MS[Math.min(state.attempt, RETRY_DELAYS_MS.length - 1)];
    state.attempt += 1;
    state.retryAt = Date.now() + delay;
    setPhase('closed');
    state.retryTimer = setTimeout(connect, delay);
    state.countdownTimer = setInterval(renderStatus, 250);
  }

  function retryNow() {
    if (state.phase !== 'closed') return;
    state.attempt = 0;
    connect();
  }

  function setPhase(phase) {
    state.phase = phase;
    document.body.classList.toggle('offline', phase !== 'open');
    if (phase !== 'open' && state.myId !== null) {
      state.myId = null;
      $('f-conn-sub').textContent = 'previous session';
    }
    renderStatus();
    renderConnections();
    composer.updateSendable();
  }

  function renderStatus() {
    const box = $('status');
    const url = agentUrl().replace(/\/$/, '');
    let shown = state.phase;
    let text = 'Connecting\u2026';
    let detail = url;
    if (state.phase === 'open') {
      text = 'Connected';
    } else if (state.phase === 'connecting' && state.attempt > 0) {
      // A retry after a failure is still "not connected" to the user until it succeeds;
      // browsers may hold such attempts back for a few seconds.
      shown = 'retrying';
      text = 'Not connected';
      detail = 'Trying to reconnect\u2026';
    } else if (state.phase === 'closed') {
      text = 'Not connected';
      const seconds = Math.max(0, Math.ceil((state.retryAt - Date.now()) / 1000));
      detail = seconds > 0 ? `Retrying in ${seconds} s` : 'Retrying\u2026';
    }
    box.dataset.state = shown;
    $('status-text').textContent = text;
    $('status-detail').textContent = detail;
    $('status-detail').title = url;
    $('retry-now').hidden = state.phase !== 'closed';
  }

  // Sends a command; text, when given, is the user's own JSON for value, sent as written
  // (only squeezed) so that long numbers keep every digit. Returns the ticket that follows
  // the command's reply (onSettled hears of its changes), or null when not connected.
  function send(value, text, onSettled) {
    const socket = state.socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return null;
    if (text === undefined) text = JSON.stringify(value);
    socket.send(text);
    const entry = log.add('out', value, text);
    const ticket = replies.track(value, (changed) => {
      log.showReply(entry, changed);
      if (onSettled) onSettled(changed);
    });
    log.showReply(entry, ticket);
    noteTrajectory(value);
    return ticket;
  }

  // ---------------------------------------------------------------- incoming

  function receive(data) {
    if (typeof data !== 'string') {
      const size = data && data.byteLength !== undefined ? data.byteLength : 0;
      const entry = log.addLocal('binary', `Binary message, ${size} bytes`, 'in');
      const ticket = replies.offerBinary();
      if (ticket) log.showAnswer(entry, ticket);
      return;
    }
    // One JSON text per frame is the rule; splitting on line feeds also copes with a
    // frame that carries several.
    for (const line of data.split('\n')) {
      const text = line.trim();
      if (!text) continue;
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        log.addLocal('unparsed', text, 'in', true);
        continue;
      }
      const entry = log.add('in', value, text);
      const ticket = replies.offer(value);
      if (ticket) log.showAnswer(entry, ticket);
      handle(value);
    }
  }

  function handle(message) {
    if (!isObject(message)) return;
    switch (message.response) {
      case 'hello': onHello(message); break;
      case 'clients': onClients(message); break;
      case 'simulators': setHeads(message.simulators); break;
      case 'simulator': onHeadDescription(message); break;
      case 'shot': onShot(message); break;
      case 'progress': onProgress(message); break;
      case 'agenterror': onAgentError(message); break;
      default: break;
    }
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
    const sims = hello.simulators;
    setHeads(isObject(sims) ? sims.simulators : sims);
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

  function onAgentError(message) {
    const command = message.command;
    const name = isObject(command) ? command.cmd : Array.isArray(command) ? command[0] : command;
    if (name === 'simulators') {
      state.headsNote = { error: true, text: `Head search failed: ${describeValue(message.msg)}` };
      renderHeads();
    }
  }

  // ---------------------------------------------------------------- connections panel

  function renderConnections() {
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

  // ---------------------------------------------------------------- heads panel

  function setHeads(list) {
    state.heads = Array.isArray(list) ? list : [];
    state.headsNote = null;
    renderHeads();
  }

  // One head's description on its own (sent when a head's link reports an error).
  function onHeadDescription(head) {
    if (typeof head.serial !== 'string') return;
    const at = state.heads.findIndex((h) => isObject(h) && h.serial === head.serial);
    if (at >= 0) state.heads[at] = head;
    else state.heads.push(head);
    renderHeads();
  }

  function searchHeads() {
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

  // ---- what a head description says, in words

  function headState(head) {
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

  function headModel(head) {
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
  function headCount(head) {
    const type = head.headtypes;
    if (typeof type !== 'number' || type === 0 || type === 0xF0) return null;
    return type >= 16 ? 'two heads' : 'one head';
  }

  function headFirmware(head) {
    if (!('firmware' in head)) return null;
    const firmware = head.firmware === null ? 'not read yet' : describeValue(head.firmware);
    const boot = head.bootloader === null || head.bootloader === undefined ? '' : `, bootloader ${describeValue(head.bootloader)}`;
    return firmware + boot;
  }

  function headLink(head) {
    if (!('connection_type' in head)) return null;
    if (head.connection_type === null) return 'no link';
    const name = (type) => LINK_NAMES[type] || describeValue(type);
    const alternatives = Array.isArray(head.alt_connection_types) ? head.alt_connection_types.map(name) : [];
    return name(head.connection_type) + (alternatives.length ? `, also ${alternatives.join(', ')}` : '');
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
      card.appendChild(headActions(serial));
      const action = el('div', 'head-action');
      action.setAttribute('aria-live', 'polite');
      card.appendChild(action);
      showHeadAction(card, serial);
      const canvas = el('canvas', 'head-target');
      canvas.setAttribute('role', 'img');
      card.appendChild(canvas);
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

  // The everyday head commands.
  function headActions(serial) {
    const bar = el('div', 'head-actions');
    const button = (label, title, run) => {
      const node = el('button', 'btn btn-small head-cmd', label);
      node.type = 'button';
      node.title = title;
      node.disabled = state.phase !== 'open';
      node.addEventListener('click', () => runHeadAction(serial, label, run));
      bar.appendChild(node);
    };
    button('Connect', `Send {"cmd":"simconnect","sim":"${serial}"}`,
      () => send({ cmd: 'simconnect', sim: serial }, undefined, headActionChanged(serial)));
    button('Disconnect', `Send {"cmd":"simdisconnect","sim":"${serial}"}`,
      () => send({ cmd: 'simdisconnect', sim: serial }, undefined, headActionChanged(serial)));
    button('Demo target', `Send a two-point {"cmd":"simprime"} and {"cmd":"simlaunch"} to ${serial}`, () => {
      if (!send({ cmd: 'simprime', sim: serial, points: DEMO_POINTS })) return null;
      return send({ cmd: 'simlaunch', sim: serial }, undefined, headActionChanged(serial));
    });
    button('Stop', `Send {"cmd":"simstop","sim":"${serial}"}`,
      () => send({ cmd: 'simstop', sim: serial }, undefined, headActionChanged(serial)));
    return bar;
  }

  function runHeadAction(serial, label, run) {
    const ticket = run();
    state.headActions.set(serial, { label, ticket, offline: !ticket });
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
    line.dataset.status = action.ticket.status;
    line.textContent = `${action.label}: ${bk.replyText(action.ticket)}`;
  }

  // ---- last target and shots

  function targetOf(serial) {
    if (!state.targets.has(serial)) state.targets.set(serial, { points: [], shots: [] });
    return state.targets.get(serial);
  }

  // Remembers the aim points of a "simprime" the page sends, whichever way it is sent.
  function noteTrajectory(command) {
    if (bk.commandName(command) !== 'simprime') return;
    const params = bk.commandParams(command);
    if (typeof params.sim !== 'string') return;
    targetOf(params.sim).points = bk.primePoints(params);
    drawHeadTarget(params.sim);
  }

  function onShot(message) {
    if (typeof message.serial !== 'string') return;
    const target = targetOf(message.serial);
    target.shots.push(...bk.shotBoxes(message));
    if (target.shots.length > bk.SHOT_LIMIT) target.shots.splice(0, target.shots.length - bk.SHOT_LIMIT);
    drawHeadTarget(message.serial);
  }

  function drawHeadTarget(serial) {
    const card = cardOf(serial);
    const canvas = card && card.querySelector('canvas.head-target');
    if (!canvas) return;
    const target = targetOf(serial);
    const head = state.heads.find((h) => isObject(h) && h.serial === serial);
    bk.drawTarget(canvas, { points: target.points, shots: target.shots, range: bk.servoRange(head) });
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
    canvas.setAttribute('aria-label', note.textContent);
  }

  function redrawTargets() {
    for (const card of $('heads').querySelectorAll('.head-card[data-serial]')) drawHeadTarget(card.dataset.serial);
  }

  // ---------------------------------------------------------------- progress

  function phaseName(phase) {
    if (typeof phase !== 'string' || !phase) return 'In progress';
    return PHASE_NAMES[phase] || phase.charAt(0).toUpperCase() + phase.slice(1);
  }

  // Long head operations (firmware, calibration, memory writes) report
  // {"progress": n, "total": t, "phase": ...} as they go, {"phase": ..., "error": true} on
  // a verification mismatch and {"complete": true, "error": failing page or 0} at the end.
  function onProgress(message) {
    const box = $('progress');
    const bar = $('progress-bar');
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
    box.hidden = false;
    box.dataset.tone = tone;
    $('progress-title').textContent = title;
    $('progress-count').textContent = count;
    // Without a fraction the bar keeps where it was, so a failure shows how far it got.
    if (fraction !== null) {
      bar.style.width = `${(fraction * 100).toFixed(1)}%`;
      $('progress-track').setAttribute('aria-valuenow', String(Math.round(fraction * 100)));
    }
  }

  // ---------------------------------------------------------------- live log

  const log = (function () {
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
        copy.addEventListener('click', () => copyText(bk.formatJson(value), copy));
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
    function add(dir, value, text) {
      const name = messageName(value);
      const isError = isObject(value) && value.response === 'agenterror';
      const entry = makeEntry(dir, name, text, detailFor(value, text, dir), isError);
      queue(entry);
      return entry;
    }

    // Something the console itself noticed (closed connection, unparsable text).
    function addLocal(name, text, dir, isError) {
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
    function showReply(entry, ticket) {
      const tag = tagOf(entry);
      tag.textContent = bk.replyText(ticket);
      tag.dataset.status = ticket.status;
      tag.title = ticket.status === 'silent'
        ? `No message from the agent answered "${ticket.name}" within ${ticket.timeoutMs / 1000} s`
        : '';
    }

    // Which sent command a received message answers.
    function showAnswer(entry, ticket) {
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

    function init() {
      box().addEventListener('scroll', onScroll, { passive: true });
      $('log-filter').addEventListener('input', (e) => setFilter(e.target.value));
      $('log-clear').addEventListener('click', clear);
      $('log-jump').addEventListener('click', jumpToNewest);
      render();
    }

    return { init, add, addLocal, showReply, showAnswer };
  })();

  // ---------------------------------------------------------------- command box

  const composer = (function () {
    let history = loadHistory();
    let position = history.length;   // == length: editing a fresh draft
    let draft = '';
    let showingError = false;

    function area() { return $('cmd'); }

    function loadHistory() {
      try {
        const saved = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
        return Array.isArray(saved) ? saved.filter((s) => typeof s === 'string').slice(-HISTORY_LIMIT) : [];
      } catch (e) {
        return [];
      }
    }

    function remember(text) {
      if (history[history.length - 1] !== text) history.push(text);
      if (history.length > HISTORY_LIMIT) history = history.slice(-HISTORY_LIMIT);
      position = history.length;
      draft = '';
      try { localStorage.setItem(HISTORY_KEY, JSON.stringify(history)); } catch (e) { /* private mode */ }
    }

    function hint() {
      const msg = $('cmd-msg');
      msg.className = 'composer-msg';
      msg.textContent = '';
      if (state.phase !== 'open') {
        msg.textContent = 'Waiting for the agent \u2014 commands can be sent once connected.';
        return;
      }
      msg.appendChild(el('kbd', null, 'Ctrl'));
      msg.appendChild(document.createTextNode(' + '));
      msg.appendChild(el('kbd', null, 'Enter'));
      msg.appendChild(document.createTextNode(' to send \u00b7 '));
      msg.appendChild(el('kbd', null, '\u2191'));
      msg.appendChild(document.createTextNode(' '));
      msg.appendChild(el('kbd', null, '\u2193'));
      msg.appendChild(document.createTextNode(' history'));
    }

    function showError(text) {
      showingError = true;
      const msg = $('cmd-msg');
      msg.className = 'composer-msg error';
      msg.textContent = text;
      area().classList.add('invalid');
    }

    function clearError() {
      showingError = false;
      area().classList.remove('invalid');
      if (followed && followed.status !== 'answered') showTicket(followed);
      else hint();
    }

    // The last command sent from the box or a quick button, shown until it settles; a
    // command that failed or went unanswered stays shown until the next one.
    let followed = null;
    let followTimer = 0;

    function showTicket(ticket) {
      if (ticket !== followed || showingError) return;
      const msg = $('cmd-msg');
      msg.className = `composer-msg reply-${ticket.status}`;
      msg.textContent = `${ticket.name || 'Command'} sent \u2014 ${bk.replyText(ticket)}`;
      clearTimeout(followTimer);
      if (ticket.status === 'answered') {
        followTimer = setTimeout(() => {
          if (followed !== ticket || showingError) return;
          followed = null;
          hint();
        }, 4000);
      }
    }

    function follow(ticket) {
      followed = ticket;
      showTicket(ticket);
    }

    function sendFollowed(value, text) {
      const ticket = send(value, text, showTicket);
      if (ticket) follow(ticket);
      return ticket;
    }

    // Where JSON.parse gave up, as line and column, so the user can find it.
    function parseError(text, error) {
      let message = String(error && error.message ? error.message : error).replace(/^JSON\.parse: /, '');
      const at = /position (\d+)/.exec(message);
      if (at && !/line \d+/.test(message)) {
        const before = text.slice(0, Number(at[1])).split('\n');
        message += ` (line ${before.length}, column ${before[before.length - 1].length + 1})`;
      }
      return `Not valid JSON: ${message}`;
    }

    function parse() {
      const text = area().value.trim();
      if (!text) return { empty: true };
      try {
        return { value: JSON.parse(text) };
      } catch (e) {
        return { error: parseError(text, e) };
      }
    }

    function submit() {
      const result = parse();
      if (result.empty) { area().focus(); return; }
      if (result.error) { showError(result.error); return; }
      const text = squeezeJson(area().value);
      if (!sendFollowed(result.value, text)) {
        showError('Not connected to the agent \u2014 the command was not sent.');
        return;
      }
      remember(text);
      area().value = '';
      clearError();
      showTicket(followed);
    }

    function format() {
      const result = parse();
      if (result.error) { showError(result.error); return; }
      if (result.value !== undefined) area().value = bk.formatJson(result.value);
      clearError();
      area().focus();
    }

    // Puts a command into the box; caretFromEnd places the caret (e.g. inside "text").
    function fill(value, caretFromEnd) {
      const text = JSON.stringify(value);
      const box = area();
      box.value = text;
      box.focus();
      const caret = text.length + (caretFromEnd || 0);
      box.setSelectionRange(caret, caret);
      clearError();
    }

    function recall(step) {
      if (!history.length) return false;
      const next = position + step;
      if (next < 0 || next > history.length) return false;
      if (position === history.length) draft = area().value;
      position = next;
      area().value = position === history.length ? draft : history[position];
      const end = area().value.length;
      area().setSelectionRange(end, end);
      if (showingError) clearError();
      return true;
    }

    function onKey(event) {
      const box = area();
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        submit();
        return;
      }
      if (event.altKey || event.shiftKey || event.ctrlKey || event.metaKey) return;
      if (box.selectionStart !== box.selectionEnd) return;
      // Arrows walk the history only from the first or last line, so multi-line
      // commands can still be edited with them.
      if (event.key === 'ArrowUp' && !box.value.slice(0, box.selectionStart).includes('\n')) {
        if (recall(-1)) event.preventDefault();
      } else if (event.key === 'ArrowDown' && !box.value.slice(box.selectionEnd).includes('\n')) {
        if (recall(1)) event.preventDefault();
      }
    }

    function updateSendable() {
      const open = state.phase === 'open';
      $('cmd-send').disabled = !open;
      for (const button of document.querySelectorAll('.btn-quick, .head-cmd')) button.disabled = !open;
      $('heads-search').disabled = !open;
      if (!showingError) hint();
    }

    function init() {
      const quick = $('quick');
      for (const name of QUICK_COMMANDS) {
        const button = el('button', 'btn btn-quick', name);
        button.type = 'button';
        button.title = `Send {"cmd":"${name}"}`;
        button.addEventListener('click', () => sendFollowed({ cmd: name }));
        quick.appendChild(button);
      }
      area().addEventListener('keydown', onKey);
      // Once an error is shown, re-check as the user types so it clears when fixed.
      area().addEventListener('input', () => {
        if (!showingError) return;
        const result = parse();
        if (result.error) showError(result.error);
        else clearError();
      });
      $('cmd-send').addEventListener('click', submit);
      $('cmd-format').addEventListener('click', format);
      hint();
    }

    return { init, fill, updateSendable };
  })();

  // ---------------------------------------------------------------- start

  function setFavicon() {
    const svg = ICONS.logo
      .replace('<svg ', '<svg xmlns="http://www.w3.org/2000/svg" ')
      .replace(/currentColor/g, '#c9562a');
    const link = document.createElement('link');
    link.rel = 'icon';
    link.type = 'image/svg+xml';
    link.href = `data:image/svg+xml,${encodeURIComponent(svg)}`;
    document.head.appendChild(link);
  }

  function start() {
    $('app').innerHTML = TEMPLATE;
    setFavicon();
    log.init();
    composer.init();
    renderHeads();
    renderConnections();
    $('retry-now').addEventListener('click', retryNow);
    $('heads-search').addEventListener('click', searchHeads);
    $('copy-storage').addEventListener('click', () => copyText($('f-storage').textContent, $('copy-storage')));
    $('progress-close').addEventListener('click', () => { $('progress').hidden = true; });
    let resizeFrame = 0;
    window.addEventListener('resize', () => {
      cancelAnimationFrame(resizeFrame);
      resizeFrame = requestAnimationFrame(redrawTargets);
    });
    connect();
  }

  start();
})(window.bkConsole = window.bkConsole || {});
