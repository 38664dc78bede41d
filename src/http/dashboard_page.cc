#include "http/dashboard_page.h"

// All attribute values are single-quoted; the renderer escapes both quote
// characters in every value it inserts.
//
// The second half of the script keeps the page live: it subscribes to the
// server's event stream (/api/events), puts each new card at the top of the
// list (marked "new" for a few seconds, the list kept at 30 cards, a card
// posted again under its id replacing the one shown), and redraws the locks
// box and the live sessions box, building the same elements the server
// renders and setting text only through textContent. The words it shows
// are written with escaped spaces and signs, so that the markup holds each
// designed text only where the page shows it. Without the stream (no
// EventSource, a refused stream, or errors that persist) it reloads the
// page every 30 s instead, and once when a stream comes back after an
// interruption (events were missed); a reload waits while the form holds
// something typed. The stream is window.liveEvents, for whoever wants to
// know its state. With scripts off the page is the server's alone.
//
// On a machine in a team the script also redraws the team hub's box from
// the stream's "team" event (and removes it once the machine left); that
// part is in the page only while the machine is joined, so a machine in no
// team gets the page as it always was.

const std::string_view kDashboardTemplate = R"PAGE(<!DOCTYPE html>
<html lang='en'>
<head>
<meta charset='utf-8'>
<meta name='viewport' content='width=device-width,initial-scale=1'>
<title>Brindlemar v{{VERSION}} | Local Multi-LLM Blackboard</title>
<style>
*{box-sizing:border-box}
body{font-family:Arial,Helvetica,sans-serif;background:#f8fafc;color:#0f172a;margin:0;padding:28px 18px;line-height:1.5}
.wrap{max-width:940px;margin:0 auto}
.top{display:flex;justify-content:space-between;align-items:center;flex-wrap:wrap;gap:10px;border-bottom:1px solid #cbd5e1;padding-bottom:14px;margin-bottom:22px}
.box{background:#fff;border:1px solid #cbd5e1;border-radius:12px;padding:20px 22px;margin-bottom:20px}
h1{font-size:22px;margin:0}
h2{font-size:16px;margin:0 0 10px 0}
.card{background:#fff;border:1px solid #cbd5e1;border-left:4px solid #4f46e5;border-radius:10px;padding:16px 18px;margin-bottom:12px}
.card-meta{font-size:12px;color:#475569;margin-bottom:4px}
.card h3{font-size:16px;margin:0 0 6px 0}
.sum{font-size:14px;margin:0 0 8px 0;color:#1e293b}
.files{font-size:12px;color:#334155;margin-bottom:6px}
.body-txt{white-space:pre-wrap;font-size:13px;color:#1e293b;border-top:1px solid #e2e8f0;padding-top:8px;margin-top:6px}
input,textarea,select{width:100%;font-family:Arial,Helvetica,sans-serif;font-size:13px;padding:8px 10px;border:1px solid #94a3b8;border-radius:7px;margin-bottom:8px}
.btn{background:#4f46e5;color:#fff;border:none;border-radius:7px;padding:9px 15px;font-size:13px;font-weight:700;cursor:pointer}
.empty{font-size:13px;color:#475569;padding:12px 0}
.alert{background:#fef2f2;border:2px solid #dc2626;color:#7f1d1d;border-radius:12px;padding:14px 18px;margin-bottom:20px;font-size:14px}
.alert p{margin:4px 0 0 0}
.cfg{white-space:pre-wrap;font-size:12px;color:#0f172a;border:1px solid #cbd5e1;border-radius:8px;padding:10px;margin:6px 0 12px 0}
.card.new{border-left-color:#16a34a;background:#f0fdf4}
</style>
</head>
<body>
<div class='wrap'>
{{NOTICE}}<div class='top'>
<div>
<h1>Brindlemar v{{VERSION}}</h1>
<div style='font-size:12px;color:#475569;'>Local Mac: {{MAC_NAME}} {{PEER_STATE}}</div>
</div>
</div>
<div class='box'>
<h2>Post Shared Handoff Card</h2>
<form id='post-form' onsubmit='return postCard(event);'>
<div style='display:grid;grid-template-columns:1fr 1fr 1fr;gap:8px;'>
<input id='f-title' type='text' required placeholder='Task or Finding Title'>
<input id='f-from' type='text' value='human' placeholder='From (human, claude, gemini, codex)'>
<input id='f-to' type='text' value='all' placeholder='To (all, claude, gemini, codex)'>
</div>
<input id='f-sum' type='text' required placeholder='1-line summary for target agent'>
<textarea id='f-body' rows='3' placeholder='Optional context, file paths, or instructions (API keys auto-redacted)'></textarea>
<button type='submit' class='btn'>Post to Blackboard</button>
</form>
</div>
<div class='box'>
<h2>Active Cross-Agent File Locks</h2>
{{LOCKS}}
</div>
{{TEAM}}{{SESSIONS}}<h2 style='margin:6px 0 10px 0;'>Shared Handoff Stream ({{CARD_COUNT}})</h2>
{{CARDS}}
<div class='box' style='margin-top:22px;'>
<h2>Connect Your Coding Agents (MCP stdio)</h2>
<div style='font-weight:700;font-size:13px;'>Claude Code (1 command):</div>
<div class='cfg'>{{CLAUDE_COMMAND}}</div>
<div style='font-weight:700;font-size:13px;'>Cursor / Antigravity / Claude Desktop JSON:</div>
<div class='cfg'>{{MCP_JSON}}</div>
</div>
</div>
<script>
function postCard(event) {
  event.preventDefault();
  function value(id) { return document.getElementById(id).value; }
  fetch('/api/local-post', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({
      title: value('f-title'),
      from_agent: value('f-from'),
      to_agent: value('f-to'),
      summary: value('f-sum'),
      content: value('f-body')
    })
  }).then(function (response) {
    if (response.ok) location.reload();
  }).catch(function () {});
  return false;
}
(function () {
  var MAX_CARDS = 30, NEW_FOR_MS = 6000, RELOAD_MS = 30000, MAX_ERRORS = 3;
  var ROW_STYLE = 'font-size\u003A13px;padding\u003A6px 0;border-bottom\u003A1px solid #e2e8f0;';
  var NONE_STYLE = 'margin\u003A0;color\u003A#475569;font-size\u003A13px;';
  var WORDS = {
    stream: 'Shared\u0020Handoff\u0020Stream\u0020(',
    locks: 'Active\u0020Cross-Agent\u0020File\u0020Locks',
    noLocks: 'No\u0020active\u0020advisory\u0020file\u0020locks.',
    lockedBy: '\u0020locked\u0020by\u0020',
    sessions: 'Live\u0020Agent\u0020Sessions\u0020(',
    sessionsId: 'live\u002Dsessions',
    workingIn: '\u0020in\u0020',
    unknownFolder: 'an\u0020unknown\u0020folder',
    files: 'Files\u003A',
    mac: '\u0020\u2022\u0020Mac\u003A\u0020'
  };
  function heading(prefix) {
    var all = document.getElementsByTagName('h2');
    for (var i = 0; i < all.length; i++) {
      if (all[i].textContent.indexOf(prefix) === 0) return all[i];
    }
    return null;
  }
  function make(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function row(strong, rest) {
    var node = make('div');
    node.setAttribute('style', ROW_STYLE);
    node.appendChild(make('strong', '', strong));
    node.appendChild(document.createTextNode(rest));
    return node;
  }
  function text(value) { return typeof value === 'string' ? value : ''; }
  function cardsShown() { return document.querySelectorAll('.wrap > .card'); }

  function renderCard(c) {
    var card = make('div', 'card new');
    var meta = make('div', 'card-meta');
    meta.appendChild(make('strong', '', text(c.id)));
    meta.appendChild(document.createTextNode(' \u2022 ' + text(c.from) + ' \u2192 ' + text(c.to) +
        WORDS.mac + text(c.machine) + ' \u2022 ' + text(c.created_at)));
    card.appendChild(meta);
    card.appendChild(make('h3', '', text(c.title)));
    card.appendChild(make('p', 'sum', text(c.summary)));
    if (text(c.files)) {
      var files = make('div', 'files');
      files.appendChild(make('strong', '', WORDS.files));
      files.appendChild(document.createTextNode(' ' + c.files));
      card.appendChild(files);
    }
    if (text(c.content)) card.appendChild(make('div', 'body-txt', c.content));
    return card;
  }
  function sameCard(node, c) {
    var id = node.querySelector('.card-meta strong');
    var meta = node.querySelector('.card-meta');
    return id && meta && id.textContent === text(c.id) &&
        meta.textContent.indexOf(WORDS.mac + text(c.machine) + ' \u2022 ') >= 0;
  }
  function addCard(c) {
    var title = heading(WORDS.stream);
    if (!title) return;
    var empty = document.querySelector('.wrap > .empty');
    if (empty) empty.parentNode.removeChild(empty);
    var shown = cardsShown();
    for (var i = 0; i < shown.length; i++) {
      if (sameCard(shown[i], c)) shown[i].parentNode.removeChild(shown[i]);
    }
    var card = renderCard(c);
    title.parentNode.insertBefore(card, title.nextSibling);
    setTimeout(function () { card.classList.remove('new'); }, NEW_FOR_MS);
    shown = cardsShown();
    for (var n = shown.length - 1; n >= MAX_CARDS; n--) shown[n].parentNode.removeChild(shown[n]);
    title.textContent = WORDS.stream + Math.min(shown.length, MAX_CARDS) + ')';
  }
  function showLocks(d) {
    var title = heading(WORDS.locks);
    if (!title) return;
    var box = title.parentNode;
    while (title.nextSibling) box.removeChild(title.nextSibling);
    var locks = Array.isArray(d.locks) ? d.locks : [];
    if (locks.length === 0) {
      var none = make('p', '', WORDS.noLocks);
      none.setAttribute('style', NONE_STYLE);
      box.appendChild(none);
    }
    locks.forEach(function (l) {
      box.appendChild(row(text(l.path), WORDS.lockedBy + text(l.agent) + ' (' + text(l.machine) + ')'));
    });
  }
  function showSessions(d) {
    var old = document.getElementById(WORDS.sessionsId);
    var sessions = Array.isArray(d.sessions) ? d.sessions : [];
    if (sessions.length === 0) {
      if (old) old.parentNode.removeChild(old);
      return;
    }
    var box = make('div', 'box');
    box.id = WORDS.sessionsId;
    box.appendChild(make('h2', '', WORDS.sessions + sessions.length + ')'));
    sessions.forEach(function (s) {
      box.appendChild(row(text(s.handle), WORDS.workingIn + (text(s.cwd) || WORDS.unknownFolder)));
    });
    if (old) {
      old.parentNode.replaceChild(box, old);
    } else {
      var title = heading(WORDS.stream);
      if (title) title.parentNode.insertBefore(box, title);
    }
  }

  var reloading = null;
  function typing() {
    var ids = ['f-title', 'f-sum', 'f-body'];
    for (var i = 0; i < ids.length; i++) {
      var field = document.getElementById(ids[i]);
      if (field && (field.value || document.activeElement === field)) return true;
    }
    return false;
  }
  function reloadLater(ms) {
    if (reloading) return;
    reloading = setTimeout(function () {
      reloading = null;
      if (typing()) reloadLater(RELOAD_MS);
      else location.reload();
    }, ms);
  }

  if (!window.EventSource) {
    reloadLater(RELOAD_MS);
    return;
  }
  var source = new EventSource('/api/events');
  window.liveEvents = source;
  var errors = 0;
  function on(name, show) {
    source.addEventListener(name, function (event) {
      var data;
      try { data = JSON.parse(event.data); } catch (e) { return; }
      if (data && typeof data === 'object') show(data);
    });
  }
  on('handoff', addCard);
  on('locks', showLocks);
  on('sessions', showSessions);
{{TEAM_LIVE}}  source.onopen = function () {
    if (errors > 0) reloadLater(0);
    errors = 0;
  };
  source.onerror = function () {
    errors++;
    if (source.readyState === EventSource.CLOSED || errors >= MAX_ERRORS) {
      source.close();
      reloadLater(RELOAD_MS);
    }
  };
})();
</script>
</body>
</html>
)PAGE";

const std::string_view kDashboardTeamScript = R"PAGE(  var TEAM = {
    id: 'team\u002Dhub',
    title: 'Team\u0020Hub\u003A\u0020',
    reached: 'Hub\u0020reached',
    notReached: 'Hub\u0020not\u0020reached',
    waits: '\u0020card\u0020waits\u0020for\u0020the\u0020hub',
    wait: '\u0020cards\u0020wait\u0020for\u0020the\u0020hub',
    lastSeen: '\u0020last\u0020seen\u0020',
    sessions: 'Team\u0020Agent\u0020Sessions\u0020(',
    sessionsStyle: 'font-size\u003A14px;margin\u003A12px 0 4px 0;',
    on: '\u0020on\u0020'
  };
  function showTeam(d) {
    var old = document.getElementById(TEAM.id);
    if (d.joined !== true) {
      if (old) old.parentNode.removeChild(old);
      return;
    }
    var box = make('div', 'box');
    box.id = TEAM.id;
    box.appendChild(make('h2', '', TEAM.title + text(d.team)));
    var reached = d.reached === true;
    box.appendChild(row(reached ? TEAM.reached : TEAM.notReached,
        !reached && text(d.last_error) ? ': ' + d.last_error : ''));
    if (typeof d.outbox === 'number' && d.outbox > 0) {
      box.appendChild(row(String(d.outbox), d.outbox === 1 ? TEAM.waits : TEAM.wait));
    }
    (Array.isArray(d.machines) ? d.machines : []).forEach(function (m) {
      box.appendChild(row(text(m.name), TEAM.lastSeen + text(m.last_seen)));
    });
    var sessions = Array.isArray(d.sessions) ? d.sessions : [];
    if (sessions.length > 0) {
      var title = make('h3', '', TEAM.sessions + sessions.length + ')');
      title.setAttribute('style', TEAM.sessionsStyle);
      box.appendChild(title);
    }
    sessions.forEach(function (s) {
      box.appendChild(row(text(s.handle), WORDS.workingIn + (text(s.cwd) || WORDS.unknownFolder) +
          TEAM.on + text(s.machine) + ' (' + text(s.host) + ', ' + text(s.state) + ')'));
    });
    if (old) {
      old.parentNode.replaceChild(box, old);
    } else {
      var next = document.getElementById(WORDS.sessionsId) || heading(WORDS.stream);
      if (next) next.parentNode.insertBefore(box, next);
    }
  }
  on('team', showTeam);
)PAGE";
