// client.js - the OPC UA client of plc-host's server tests, on node-opcua.
//
//   node client.js ENDPOINT PLAN [SECURITY]
//   node client.js --certificate
//
// PLAN is a JSON list of steps; the script carries them out in order over
// one session and prints one JSON line per step with what it found, then
// closes the session. The C++ tests judge those lines: this script only
// reports. Steps:
//   {"op": "browse"}                     Objects/PLC and every node below it,
//                                        each with its type definition
//   {"op": "read", "ids": [ID...]}       values, status, source timestamps
//   {"op": "write", "id": ID, "type": T, "value": V}
//   {"op": "call", "method": NAME, "args": [{"type": T, "value": V}...]}
//                                        (a V that is a list: an array of T)
//   {"op": "subscribe", "id": ID, "sampling": MS, "publishing": MS, "ms": MS,
//    "deadband": {"kind": "absolute"|"percent", "value": N}, "queue": N,
//    "announce": true}                   (announce: prints {"subscribed": ID}
//                                        as soon as the item is in place)
//   {"op": "events", "ms": MS, "then": [STEP...]}  events of the PLC object
//                                        while the nested steps run
//   {"op": "sleep", "ms": MS}
//   {"op": "abandon", "id": ID}          subscribes, then ends the process
//                                        without closing anything
// IDs are the string identifiers of namespace 1 ("M.LEVEL"). The client's
// own certificate store goes where PLC_OPCUA_PKI says (a folder of the
// test's), not into the user's home.
//
// SECURITY is a JSON object: {"policy": "Basic256Sha256", "mode":
// "SignAndEncrypt", "user": NAME}, each optional (None, None, anonymous).
// A user's password comes from PLC_OPCUA_PASSWORD, so it shows in no
// process list. `--certificate` makes the client's own certificate in the
// store, as a connection would, and prints {"certificate": FILE}: a server
// that reads its trust folder once at its start can be given it first.
"use strict";
const opcua = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const [endpoint, planText] = process.argv.slice(2);
const plan = endpoint === "--certificate" ? [] : JSON.parse(planText);

function nodeId(id) {
    return "ns=1;s=" + id;
}

function variantOf(type, value) {
    const dataType = opcua.DataType[type];
    if (dataType === undefined) throw new Error("unknown type " + type);
    if (type === "NodeId") value = opcua.resolveNodeId(nodeId(value));
    if (type === "DateTime") value = new Date(value);
    if (Array.isArray(value))
        return new opcua.Variant({ dataType, arrayType: opcua.VariantArrayType.Array, value });
    if (type === "Int64" || type === "UInt64") {
        const big = BigInt(value);
        const u = BigInt.asUintN(64, big);
        value = [Number(u >> 32n), Number(u & 0xffffffffn)];
    }
    return new opcua.Variant({ dataType, value });
}

function plain(variant) {
    if (!variant) return null;
    const v = variant.value;
    const type = opcua.DataType[variant.dataType];
    const one = (x) => {
        if (x instanceof Date) return x.toISOString();
        if (Array.isArray(x) && (type === "Int64" || type === "UInt64")) {
            const u = (BigInt(x[0] >>> 0) << 32n) | BigInt(x[1] >>> 0);
            return (type === "Int64" ? BigInt.asIntN(64, u) : u).toString();
        }
        if (x && typeof x === "object" && "text" in x) return x.text;
        if (typeof x === "bigint") return x.toString();
        return x;
    };
    if (variant.arrayType !== opcua.VariantArrayType.Scalar) return { type, value: Array.from(v, one) };
    return { type, value: one(v) };
}

function statusName(s) {
    return s.name;
}

async function browseAll(session) {
    const out = [];
    const seen = new Set();
    async function walk(id, path) {
        if (seen.has(id)) return;
        seen.add(id);
        const result = await session.browse({
            nodeId: id,
            browseDirection: opcua.BrowseDirection.Forward,
            referenceTypeId: "HierarchicalReferences",
            includeSubtypes: true,
            resultMask: 63,
        });
        for (const ref of result.references || []) {
            const child = ref.nodeId.toString();
            if (ref.nodeId.namespace !== 1) continue;
            const name = ref.browseName.name;
            const where = path ? path + "/" + name : name;
            const entry = { id: child, path: where, class: opcua.NodeClass[ref.nodeClass],
                            typeDefinition: ref.typeDefinition ? ref.typeDefinition.toString() : null };
            if (ref.nodeClass === opcua.NodeClass.Variable) {
                const attrs = await session.read([
                    { nodeId: ref.nodeId, attributeId: opcua.AttributeIds.DataType },
                    { nodeId: ref.nodeId, attributeId: opcua.AttributeIds.ValueRank },
                    { nodeId: ref.nodeId, attributeId: opcua.AttributeIds.ArrayDimensions },
                    { nodeId: ref.nodeId, attributeId: opcua.AttributeIds.AccessLevel },
                ]);
                entry.dataType = attrs[0].value.value ? attrs[0].value.value.toString() : null;
                entry.valueRank = attrs[1].value.value;
                entry.arrayDimensions = attrs[2].value.value ? Array.from(attrs[2].value.value) : [];
                entry.accessLevel = attrs[3].value.value;
            }
            out.push(entry);
            await walk(child, where);
        }
    }
    await walk("ns=0;i=85", "");  // Objects: only the PLC of it is in namespace 1
    return out;
}

async function step(session, s) {
    switch (s.op) {
        case "browse":
            return { op: "browse", nodes: await browseAll(session) };
        case "read": {
            const results = await session.read(
                s.ids.map((id) => ({ nodeId: nodeId(id), attributeId: opcua.AttributeIds.Value })),
                opcua.TimestampsToReturn.Both);
            return {
                op: "read",
                values: results.map((r, i) => ({
                    id: s.ids[i],
                    status: statusName(r.statusCode),
                    ...(plain(r.value) || {}),
                    sourceTimestamp: r.sourceTimestamp ? r.sourceTimestamp.toISOString() : null,
                })),
            };
        }
        case "write": {
            const status = await session.write({
                nodeId: nodeId(s.id),
                attributeId: opcua.AttributeIds.Value,
                value: { value: variantOf(s.type, s.value) },
            });
            return { op: "write", id: s.id, status: statusName(status) };
        }
        case "call": {
            const result = await session.call({
                objectId: nodeId("PLC"),
                methodId: nodeId("PLC#" + s.method),
                inputArguments: (s.args || []).map((a) => variantOf(a.type, a.value)),
            });
            return {
                op: "call",
                method: s.method,
                status: statusName(result.statusCode),
                outputs: (result.outputArguments || []).map((v) => plain(v)),
            };
        }
        case "sleep":
            await new Promise((r) => setTimeout(r, s.ms));
            return { op: "sleep" };
        case "subscribe":
        case "abandon": {
            const sub = await session.createSubscription2({
                requestedPublishingInterval: s.publishing || 10,
                requestedLifetimeCount: 600,
                requestedMaxKeepAliveCount: 20,
                maxNotificationsPerPublish: 0,
                publishingEnabled: true,
            });
            const params = { samplingInterval: s.sampling === undefined ? 0 : s.sampling,
                             discardOldest: true, queueSize: s.queue || 100 };
            if (s.deadband) {
                params.filter = new opcua.DataChangeFilter({
                    trigger: opcua.DataChangeTrigger.StatusValue,
                    deadbandType: s.deadband.kind === "percent" ? opcua.DeadbandType.Percent
                                                                : opcua.DeadbandType.Absolute,
                    deadbandValue: s.deadband.value,
                });
            }
            const values = [];
            const item = await sub.monitor({ nodeId: nodeId(s.id), attributeId: opcua.AttributeIds.Value },
                                           params, opcua.TimestampsToReturn.Both);
            item.on("changed", (dv) => values.push(plain(dv.value).value));
            if (s.announce) console.log(JSON.stringify({ subscribed: s.id }));
            if (s.op === "abandon") {
                await new Promise((r) => setTimeout(r, 200));
                console.log(JSON.stringify({ op: "abandon", values: values.length }));
                process.exit(0);
            }
            await new Promise((r) => setTimeout(r, s.ms));
            await sub.terminate();
            return { op: "subscribe", id: s.id, status: statusName(item.statusCode || opcua.StatusCodes.Good),
                     values };
        }
        case "events": {
            const sub = await session.createSubscription2({
                requestedPublishingInterval: 20, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
                publishingEnabled: true,
            });
            const filter = opcua.constructEventFilter(["Message", "Severity", "SourceName"]);
            const item = await sub.monitor({ nodeId: nodeId("PLC"), attributeId: opcua.AttributeIds.EventNotifier },
                                           { samplingInterval: 0, queueSize: 100, filter },
                                           opcua.TimestampsToReturn.Both);
            const events = [];
            item.on("changed", (fields) => events.push({ message: plain(fields[0]).value,
                                                        severity: plain(fields[1]).value }));
            const then = [];
            for (const t of s.then || []) then.push(await step(session, t));
            await new Promise((r) => setTimeout(r, s.ms));
            await sub.terminate();
            return { op: "events", events, then };
        }
        default:
            throw new Error("unknown step " + s.op);
    }
}

function newClient(security) {
    const pki = process.env.PLC_OPCUA_PKI;
    const mode = opcua.MessageSecurityMode[security.mode || "None"];
    const policy = opcua.SecurityPolicy[security.policy || "None"];
    if (mode === undefined) throw new Error("unknown security mode " + security.mode);
    if (policy === undefined) throw new Error("unknown security policy " + security.policy);
    return opcua.OPCUAClient.create({
        clientCertificateManager: pki
            ? new OPCUACertificateManager({ rootFolder: pki, automaticallyAcceptUnknownCertificate: true })
            : undefined,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 20, initialDelay: 100, maxDelay: 500 },
        securityMode: mode,
        securityPolicy: policy,
    });
}

(async () => {
    if (endpoint === "--certificate") {
        const client = newClient({});
        await client.initializeCM();
        console.log(JSON.stringify({ certificate: client.certificateFile }));
        await client.disconnect();
        return;
    }
    const security = process.argv[4] ? JSON.parse(process.argv[4]) : {};
    const client = newClient(security);
    await client.connect(endpoint);
    const identity = security.user
        ? { type: opcua.UserTokenType.UserName, userName: security.user,
            password: process.env.PLC_OPCUA_PASSWORD || "" }
        : undefined;
    const session = await client.createSession(identity);
    for (const s of plan) console.log(JSON.stringify(await step(session, s)));
    await session.close();
    await client.disconnect();
})().catch((e) => {
    console.log(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
    process.exit(2);
});
