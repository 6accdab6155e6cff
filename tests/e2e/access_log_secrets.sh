#!/usr/bin/env bash
# Runs end-to-end suites that handle credentials (sign-in, sessions, tokens,
# signup links, artifact passwords) with ACCESS_LOG and LOG_EVENTS on for
# every service they start, then checks every access log line: exactly its
# fields, no query in a path, none of the passwords, session tokens or signup
# codes the harness handed out, no header's name and no password field.
# Usage: access_log_secrets.sh <e2e_test binary>
set -euo pipefail
bin=$1
[ -n "${QUORVEL_TEST_DATABASE_URL:-}" ] || { echo "QUORVEL_TEST_DATABASE_URL is not set"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-log-secrets-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ACCESS_LOG="$work/access.log" LOG_EVENTS=on QUORVEL_E2E_SECRETS_FILE="$work/secrets"
: >"$QUORVEL_E2E_SECRETS_FILE"
suites='Accounts*:Tokens*:SessionCookies*:LoginThrottle*:ArtifactPasswordThrottle*:Site*:Pages*'
"$bin" --gtest_filter="$suites" --gtest_brief=1 >"$work/run.txt" 2>&1 || { cat "$work/run.txt"; exit 1; }

[ -s "$ACCESS_LOG" ] || { echo "FAIL: no access log line was written"; exit 1; }
lines=$(wc -l <"$ACCESS_LOG")
node - "$ACCESS_LOG" "$QUORVEL_E2E_SECRETS_FILE" <<'JS'
const fs = require('fs');
const [log, secretsFile] = process.argv.slice(2);
const fields = 'time,instance,remote,host,method,path,status,bytes,duration_ms,request_id,user_id';
const secrets = [...new Set(fs.readFileSync(secretsFile, 'utf8').split('\n').filter(s => s.length >= 6))];
const forbidden = [/cookie/i, /authorization/i, /bearer /i, /"password"/i, /quorvel_session/];
let failures = 0;
const fail = (what, line) => { if (failures++ < 20) console.log(`FAIL ${what}: ${line.slice(0, 300)}`); };
for (const line of fs.readFileSync(log, 'utf8').split('\n').filter(Boolean)) {
  let v;
  try { v = JSON.parse(line); } catch { fail('not JSON', line); continue; }
  if (Object.keys(v).join(',') !== fields) fail('fields', line);
  if (v.path.includes('?')) fail('query in path', line);
  if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(v.time)) fail('time', line);
}
for (const line of fs.readFileSync(log, 'utf8').split('\n')) {
  for (const s of secrets) if (line.includes(s)) fail('secret in the access log', line);
  for (const re of forbidden) if (re.test(line)) fail(`${re} in the access log`, line);
}
if (secrets.length === 0) fail('no secret was recorded', secretsFile);
if (failures) process.exit(1);
console.log(`checked ${secrets.length} secrets`);
JS
echo "1 passed, 0 failed: $lines access log lines"
