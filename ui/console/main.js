/* The agent console: connects to the agent's WebSocket, shows what the agent reports
   (its hello, the client connections, the simulator heads with their state, reports, last
   target and shots, the progress of long head operations) and keeps a live log of every
   message in both directions; the user can send any JSON command from the text box or
   drive a head from its card. This module builds the page and starts the others. */
import { $, ICONS, copyText } from './dom.js';
import { connect, retryNow } from './connection.js';
import * as log from './log.js';
import * as composer from './composer.js';
import * as agent from './agent.js';
import * as cards from './cards.js';
import * as firmware from './firmware.js';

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
  agent.init();
  cards.init();
  firmware.init();
  $('retry-now').addEventListener('click', retryNow);
  $('heads-search').addEventListener('click', cards.searchHeads);
  $('copy-storage').addEventListener('click', () => copyText($('f-storage').textContent, $('copy-storage')));
  let resizeFrame = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizeFrame);
    resizeFrame = requestAnimationFrame(cards.redrawTargets);
  });
  connect();
}

start();
