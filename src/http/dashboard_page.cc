#include "http/dashboard_page.h"

// All attribute values are single-quoted; the renderer escapes both quote
// characters in every value it inserts.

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
{{SESSIONS}}<h2 style='margin:6px 0 10px 0;'>Shared Handoff Stream ({{CARD_COUNT}})</h2>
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
</script>
</body>
</html>
)PAGE";
