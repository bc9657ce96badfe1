// Drives tarnel-daemon as a front end does, with npm's aria2 client over
// WebSocket. Modes:
//   run PORT SECRET BASE COUNT: adds BASE/f0 .. BASE/f<COUNT-1> (the last one
//     held by the server until this script prints "open-gate"), waits for
//     every onDownloadComplete, pauses and unpauses the held one, changes
//     the global limit while it runs, prints each file's path as
//     "file INDEX PATH", then shuts the daemon down.
//   flood PORT SECRET COUNT: sends COUNT calls at once on one connection,
//     then prints "answered N" with the replies read before it closed.
"use strict";

const Aria2 = require("aria2");
const WebSocket = require("ws");

function fail(text) {
  console.error("client: " + text);
  process.exit(1);
}

function until(emitter, event, test) {
  return new Promise((resolve) => {
    const listener = (params) => {
      if (test(params)) {
        emitter.removeListener(event, listener);
        resolve(params);
      }
    };
    emitter.on(event, listener);
  });
}

async function run(port, secret, base, count) {
  const aria2 = new Aria2({ host: "127.0.0.1", port, secret, path: "/jsonrpc" });
  await aria2.open();
  const completed = new Set();
  aria2.on("onDownloadComplete", ([{ gid }]) => completed.add(gid));
  const errors = [];
  aria2.on("onDownloadError", ([{ gid }]) => errors.push(gid));

  const gids = [];
  for (let i = 0; i < count; ++i) gids.push(await aria2.call("addUri", [base + "/f" + i]));
  const held = gids[count - 1];
  const others = gids.slice(0, count - 1);

  // The held one runs: its first bytes are in.
  for (;;) {
    const status = await aria2.call("tellStatus", held, ["status", "completedLength"]);
    if (status.status === "active" && Number(status.completedLength) > 0) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const paused = until(aria2, "onDownloadPause", ([{ gid }]) => gid === held);
  if ((await aria2.call("pause", held)) !== held) fail("pause did not answer the GID");
  await paused;
  const status = await aria2.call("tellStatus", held);
  if (status.status !== "paused") fail("paused download shows " + status.status);
  for (const key of ["totalLength", "completedLength", "downloadSpeed", "connections"])
    if (typeof status[key] !== "string") fail(key + " is not a string");
  const started = until(aria2, "onDownloadStart", ([{ gid }]) => gid === held);
  if ((await aria2.call("unpause", held)) !== held) fail("unpause did not answer the GID");
  await started;

  if ((await aria2.call("changeGlobalOption", { "max-overall-download-limit": "20M" })) !== "OK")
    fail("changeGlobalOption refused");
  const global = await aria2.call("getGlobalOption");
  if (global["max-overall-download-limit"] !== String(20 * 1024 * 1024))
    fail("the global limit reads " + global["max-overall-download-limit"]);
  const stat = await aria2.call("getGlobalStat");
  if (stat.numActive !== "1") fail("numActive " + stat.numActive);

  const done = new Promise((resolve) => {
    const check = () => (completed.size === count ? resolve() : setTimeout(check, 20));
    check();
  });
  console.log("open-gate");
  await done;
  if (errors.length > 0) fail(errors.length + " downloads failed");

  const stopped = await aria2.call("tellStopped", 0, 1000, ["gid", "status", "files"]);
  if (stopped.length !== count) fail("tellStopped lists " + stopped.length);
  for (const entry of stopped)
    if (entry.status !== "complete") fail(entry.gid + " is " + entry.status);
  for (let i = 0; i < count; ++i) {
    const files = await aria2.call("getFiles", gids[i]);
    console.log("file " + i + " " + files[0].path);
  }
  if (others.some((gid) => !completed.has(gid))) fail("a completion was not told");
  await aria2.call("shutdown");
  await aria2.close();
}

function flood(port, secret, count) {
  return new Promise((resolve) => {
    const socket = new WebSocket("ws://127.0.0.1:" + port + "/jsonrpc");
    let answered = 0;
    const finish = () => {
      console.log("answered " + answered);
      resolve();
    };
    socket.on("open", () => {
      const text = (i) =>
        JSON.stringify({ jsonrpc: "2.0", id: i, method: "aria2.tellActive", params: ["token:" + secret] });
      for (let i = 0; i < count; ++i) socket.send(text(i));
    });
    socket.on("message", () => {
      if (++answered === count) socket.close();
    });
    socket.on("close", finish);
    socket.on("error", () => {});
  });
}

const [mode, port, secret, ...rest] = process.argv.slice(2);
(mode === "run"
  ? run(Number(port), secret, rest[0], Number(rest[1]))
  : flood(Number(port), secret, Number(rest[0]))
).then(
  () => process.exit(0),
  (error) => fail(error && error.stack ? error.stack : JSON.stringify(error))
);
