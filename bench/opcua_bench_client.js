// opcua_bench_client.js - the OPC UA client of opcua_bench.py, on the
// node-opcua that the server tests install into the build tree.
//
//   node opcua_bench_client.js ENDPOINT ITEMS HOLD_MS WRITES TICK_MS
//
// Subscribes to ITEMS variables (ns=1;s=M.V0 ...) at a 10 ms publishing
// and sampling interval, prints {"event":"subscribed"} once every item is
// created and again {"event":"held"} HOLD_MS later (the window in which the
// driver samples the server thread's CPU time), then, with the subscription
// still running, makes WRITES writes of M.IN and prints, for each, how
// many base ticks lay between the write leaving this client and the start of
// the first cycle that saw it. That cycle's time comes from the PLC itself:
// the program keeps the tick at which IN last changed (SEEN_TICK) beside the
// current tick (TICKS), and one Read returns both with the published cycle's
// SourceTimestamp. This client's clock and the PLC's are the same machine's
// wall clock.
"use strict";
const opcua = require("node-opcua-client");
const { performance } = require("perf_hooks");

const [endpoint, itemsText, holdText, writesText, tickText] = process.argv.slice(2);
const items = Number(itemsText), holdMs = Number(holdText), writes = Number(writesText), tickMs = Number(tickText);
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wallMs = () => performance.timeOrigin + performance.now();
const id = (name) => "ns=1;s=M." + name;

// A DataValue's SourceTimestamp in milliseconds, its 10 ns fraction kept.
function sourceMs(dv) {
    return dv.sourceTimestamp.getTime() + (dv.sourcePicoseconds || 0) / 1e9;
}

async function main() {
    const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 3 } });
    await client.connect(endpoint);
    const session = await client.createSession();
    const sub = await session.createSubscription2({
        requestedPublishingInterval: 10, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 100,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
    });
    let notifications = 0;
    const group = await sub.monitorItems(
        Array.from({ length: items }, (_, i) => ({ nodeId: id("V" + i), attributeId: opcua.AttributeIds.Value })),
        { samplingInterval: 10, queueSize: 1, discardOldest: true }, opcua.TimestampsToReturn.Both);
    group.on("changed", () => { notifications++; });
    const good = group.monitoredItems.filter((m) => m.statusCode.isGood()).length;
    say({ event: "subscribed", items, good, interval_ms: sub.publishingInterval });
    const before = notifications;
    await sleep(holdMs);
    say({ event: "held", notifications: notifications - before, ms: holdMs });

    const ticks = [];
    const failures = [];
    for (let k = 1; k <= writes; k++) {
        // Spread the writes over the phase of the cycle.
        await sleep(Math.random() * 3 * tickMs);
        const sent = wallMs();
        const status = await session.write({ nodeId: id("IN"), attributeId: opcua.AttributeIds.Value,
            value: { value: new opcua.Variant({ dataType: opcua.DataType.Int16, value: k % 30000 }) } });
        if (!status.isGood()) { failures.push(status.name); continue; }
        for (let tries = 0; tries < 1000; tries++) {
            const [seen, seenTick, now] = await session.read(["SEEN", "SEEN_TICK", "TICKS"].map(
                (n) => ({ nodeId: id(n), attributeId: opcua.AttributeIds.Value })));
            if (seen.value && seen.value.value === k % 30000) {
                const seenAt = sourceMs(now) - (now.value.value - seenTick.value.value) * tickMs;
                ticks.push((seenAt - sent) / tickMs);
                break;
            }
        }
    }
    say({ event: "writes", ticks, failures });
    await sub.terminate();
    await session.close();
    await client.disconnect();
}

main().catch((e) => { say({ event: "error", message: String(e && e.message || e) }); process.exit(1); });
