// The OPC UA server's security seen from node-opcua, another stack's
// client: users made with `plc-host passwd` in a configuration file, a
// client certificate in the trust folder, and then who gets in and who may
// write.
//
//   node secured_server_test.js SECURED_TEST_SERVER PLC_HOST
//
// Exit status 0: every case held; 1: one failed; 77: node-opcua-client is
// not installed (the test is skipped).
"use strict";
const assert = require("node:assert");
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

function need(name) {
  const places = [process.env.PLC_NODE_MODULES, ...(process.env.NODE_PATH || "").split(":")].filter(Boolean);
  for (const dir of places) {
    try {
      return require(path.join(dir, name));
    } catch (e) {
      if (e.code !== "MODULE_NOT_FOUND") throw e;
    }
  }
  try {
    return require(name);
  } catch (e) {
    console.log(`${name} is not installed (the build installs it with npm when npm is there): skipped`);
    process.exit(77);
  }
}
const ua = need("node-opcua-client");
const { OPCUACertificateManager } = need("node-opcua-certificate-manager");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds, DataType, StatusCodes } = ua;

const [serverBinary, plcHost] = process.argv.slice(2);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "plc-opcua-security-"));
const clientUri = "urn:plc-host-test:client";

function pem(der) {
  const b64 = der.toString("base64").match(/.{1,64}/g).join("\n");
  return `-----BEGIN CERTIFICATE-----\n${b64}\n-----END CERTIFICATE-----\n`;
}

// The stored form of a password, as an operator makes it.
function userTable(name, password, roles) {
  const args = ["passwd", name, "--iterations", "100000", ...roles.flatMap((r) => ["--role", r])];
  const r = spawnSync(plcHost, args, { input: password + "\n", encoding: "utf8" });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.ok(!r.stdout.includes(password), "passwd printed the password");
  return r.stdout;
}

async function startServer(state, config) {
  // The vendored stack takes its server and timer locks in one order while
  // it starts and in the other while it runs timers. The test server does
  // both on one thread, where that cannot deadlock, so ThreadSanitizer's
  // lock-order check is off for it alone; its race detection stays on.
  const env = { ...process.env };
  env.TSAN_OPTIONS = (env.TSAN_OPTIONS ? env.TSAN_OPTIONS + ":" : "") + "detect_deadlocks=0";
  const child = spawn(serverBinary, [config, state], { stdio: ["pipe", "pipe", "inherit"], env });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.on("line", (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
      else if (l === "failed") reject(new Error("the server did not start"));
    });
    child.on("exit", (code) => reject(new Error(`the server ended with ${code} before it was ready`)));
  });
  return { child, url: `opc.tcp://127.0.0.1:${port}` };
}

// The server's exit status: 0 unless it failed, or a sanitizer found a
// fault in it.
async function stopServer(s) {
  const ended = new Promise((resolve) => s.child.on("exit", (code, signal) => resolve(signal || code)));
  s.child.stdin.end();
  return ended;
}

let certificateManager;
function newClient(policy, mode, pair) {
  return OPCUAClient.create({
    applicationName: "plc-host security test",
    applicationUri: clientUri,
    securityPolicy: policy,
    securityMode: mode,
    certificateFile: pair.cert,
    privateKeyFile: pair.key,
    clientCertificateManager: certificateManager,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100 },
    requestedSessionTimeout: 20000,
  });
}

const counter = "ns=1;s=counter";
async function write(session, value) {
  return session.write({
    nodeId: counter,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Int32, value } },
  });
}
async function read(session) {
  const dv = await session.read({ nodeId: counter, attributeId: AttributeIds.Value });
  assert.strictEqual(dv.statusCode.value, StatusCodes.Good.value, dv.statusCode.toString());
  return dv.value.value;
}
async function callReset(session) {
  const r = await session.call({ objectId: "ns=0;i=85", methodId: "ns=1;s=reset", inputArguments: [] });
  return r.statusCode;
}

// Connects and opens a session; the session, or the error that refused it.
async function open(url, policy, mode, identity, pair) {
  const client = newClient(policy, mode, pair);
  try {
    await client.connect(url);
    const session = await client.createSession(identity);
    return { client, session };
  } catch (error) {
    await client.disconnect().catch(() => {});
    return { error };
  }
}
async function close(c) {
  if (c.session) await c.session.close().catch(() => {});
  if (c.client) await c.client.disconnect().catch(() => {});
}

const operator = { type: UserTokenType.UserName, userName: "operator", password: "op pass \u00e9" };
const viewer = { type: UserTokenType.UserName, userName: "viewer", password: "view pass" };
const anonymous = { type: UserTokenType.Anonymous };
const S = MessageSecurityMode;
const P = SecurityPolicy;

const cases = [];
function test(name, fn) {
  cases.push({ name, fn });
}

test("a user with the write role writes and calls over SignAndEncrypt and Sign", async (env) => {
  let expected = await readAs(env, anonymous);
  for (const [policy, mode] of [
    [P.Basic256Sha256, S.SignAndEncrypt],
    [P.Aes128_Sha256_RsaOaep, S.SignAndEncrypt],
    [P.Basic256Sha256, S.Sign],
  ]) {
    const c = await open(env.url, policy, mode, operator, env.trusted);
    assert.ok(c.session, `${policy} ${mode}: ${c.error}`);
    try {
      expected += 10;
      const st = await write(c.session, expected);
      assert.strictEqual(st.value, StatusCodes.Good.value, st.toString());
      assert.strictEqual(await read(c.session), expected);
      const called = await callReset(c.session);
      assert.strictEqual(called.value, StatusCodes.Good.value, called.toString());
      expected += 1;
      assert.strictEqual(await read(c.session), expected);
    } finally {
      await close(c);
    }
  }
});

async function readAs(env, identity) {
  const c = await open(env.url, P.None, S.None, identity, env.trusted);
  assert.ok(c.session, String(c.error));
  try {
    return await read(c.session);
  } finally {
    await close(c);
  }
}

test("anonymous clients and users without the role read but neither write nor call", async (env) => {
  const before = await readAs(env, anonymous);
  for (const [what, policy, mode, identity] of [
    ["anonymous on None", P.None, S.None, anonymous],
    ["anonymous on SignAndEncrypt", P.Basic256Sha256, S.SignAndEncrypt, anonymous],
    ["viewer on SignAndEncrypt", P.Aes128_Sha256_RsaOaep, S.SignAndEncrypt, viewer],
    ["viewer on None, the password encrypted", P.None, S.None, viewer],
  ]) {
    const c = await open(env.url, policy, mode, identity, env.trusted);
    assert.ok(c.session, `${what}: ${c.error}`);
    try {
      assert.strictEqual(await read(c.session), before, what);
      const st = await write(c.session, before + 1000);
      assert.strictEqual(st.value, StatusCodes.BadUserAccessDenied.value, `${what}: ${st}`);
      const called = await callReset(c.session);
      assert.strictEqual(called.value, StatusCodes.BadUserAccessDenied.value, `${what}: ${called}`);
    } finally {
      await close(c);
    }
  }
  assert.strictEqual(await readAs(env, anonymous), before, "a refused write or call changed the value");
});

test("a wrong password or an unknown user gets no session", async (env) => {
  for (const [what, policy, mode, identity] of [
    ["wrong password", P.Basic256Sha256, S.SignAndEncrypt, { ...operator, password: "op pass" }],
    ["unknown user", P.Aes128_Sha256_RsaOaep, S.SignAndEncrypt, { ...operator, userName: "root" }],
    ["wrong password over None", P.None, S.None, { ...viewer, password: "guess" }],
  ]) {
    const c = await open(env.url, policy, mode, identity, env.trusted);
    await close(c);
    assert.ok(c.error, `${what}: a session was opened`);
    assert.match(String(c.error), /BadUserAccessDenied|BadIdentityTokenRejected|BadIdentityTokenInvalid/, what);
  }
});

test("a client whose certificate is not in the trust folder gets no secure channel", async (env) => {
  const c = await open(env.url, P.Basic256Sha256, S.SignAndEncrypt, operator, env.untrusted);
  await close(c);
  assert.ok(c.error, "an untrusted certificate opened a session");
});

async function main() {
  const state = path.join(scratch, "state");
  // Two client pairs made the way the server's is: one trusted, one not.
  const pairs = {};
  for (const name of ["trusted", "untrusted"]) {
    const folder = path.join(scratch, name);
    const r = spawnSync(serverBinary, ["--client-pair", folder, clientUri], { encoding: "utf8" });
    assert.strictEqual(r.status, 0, r.stderr);
    const der = fs.readFileSync(path.join(folder, "own", "certificate.der"));
    fs.writeFileSync(path.join(folder, "cert.pem"), pem(der));
    pairs[name] = { der, cert: path.join(folder, "cert.pem"), key: path.join(folder, "own", "private_key.pem") };
  }
  fs.mkdirSync(path.join(state, "opcua", "trusted"), { recursive: true });
  fs.writeFileSync(path.join(state, "opcua", "trusted", "client.der"), pairs.trusted.der);

  const config = path.join(scratch, "plc.toml");
  fs.writeFileSync(config, userTable("operator", operator.password, ["write"]) + userTable("viewer", viewer.password, []));

  const server = await startServer(state, config);
  // The client trusts the server's certificate, made at its first start.
  certificateManager = new OPCUACertificateManager({ rootFolder: path.join(scratch, "client-pki"), automaticallyAcceptUnknownCertificate: false });
  await certificateManager.initialize();
  await certificateManager.trustCertificate(fs.readFileSync(path.join(state, "opcua", "own", "certificate.der")));

  let failed = 0;
  try {
    for (const c of cases) {
      try {
        await c.fn({ url: server.url, trusted: pairs.trusted, untrusted: pairs.untrusted });
        console.log(`ok   ${c.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${c.name}\n${e.stack || e}`);
      }
    }
  } finally {
    const status = await stopServer(server);
    if (status !== 0) {
      failed++;
      console.log(`FAIL the server ended with ${status}`);
    }
    await certificateManager.dispose();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(e.stack || e);
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(1);
});
