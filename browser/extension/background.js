// Tarnel's background: takes the browser's downloads that the settings give
// to Tarnel, and the context menus' links, and hands them to Tarnel through
// its native-messaging host. A download is cancelled in the browser only
// after the host said that Tarnel took it; otherwise it goes on.
"use strict";

if (typeof importScripts === "function") importScripts("settings.js");

// Links the user clicked with the bypass modifier, kept for a moment so
// that the download they start stays in the browser.
const bypassed = new Map();  // link → time it was clicked
const BYPASS_MS = 10000;

function bypassedNow(link) {
  const when = bypassed.get(link);
  if (when === undefined) return false;
  bypassed.delete(link);
  return Date.now() - when < BYPASS_MS;
}

function sendToHost(message) {
  return ext.runtime.sendNativeMessage(TARNEL_HOST, message).then((answer) => {
    if (!answer || answer.ok !== true)
      throw new Error((answer && answer.error) || "Tarnel gave no answer");
    return answer;
  });
}

// The cookies the browser would send with link, partitioned ones included
// where the browser can list them.
async function cookiesFor(link) {
  const strip = (cookies) =>
    cookies.map((c) => ({
      name: c.name,
      value: c.value,
      domain: c.domain,
      hostOnly: c.hostOnly,
      path: c.path,
      secure: c.secure,
    }));
  try {
    return strip(await ext.cookies.getAll({ url: link, partitionKey: {} }));
  } catch (e) {
    try {
      return strip(await ext.cookies.getAll({ url: link }));
    } catch (e2) {
      return [];
    }
  }
}

async function downloadMessage(link, fields) {
  return Object.assign(
    {
      kind: "download",
      url: link,
      userAgent: navigator.userAgent,
      cookies: await cookiesFor(link),
    },
    fields,
  );
}

function notify(text) {
  ext.action.setBadgeText({ text: text ? "!" : "" });
  ext.action.setTitle({ title: text ? "Tarnel: " + text : "Tarnel" });
}

async function takeDownload(item) {
  const settings = await loadSettings();
  const link = item.finalUrl || item.url;
  if (bypassedNow(item.url) || (item.finalUrl && bypassedNow(item.finalUrl))) return;
  if (!tarnelTakes(item, settings)) return;
  // Held while Tarnel is asked; it goes on in the browser unless Tarnel
  // takes it.
  let paused = false;
  try {
    await ext.downloads.pause(item.id);
    paused = true;
  } catch (e) {
    // Already done or not pausable: asked all the same, cancelled only on
    // Tarnel's yes.
  }
  try {
    await sendToHost(
      await downloadMessage(link, {
        referrer: item.referrer || "",
        filename: item.filename || "",
        mime: item.mime || "",
        size: item.totalBytes > 0 ? item.totalBytes : item.fileSize > 0 ? item.fileSize : -1,
      }),
    );
  } catch (e) {
    notify(String(e.message || e));
    if (paused) ext.downloads.resume(item.id).catch(() => {});
    return;
  }
  notify("");
  try {
    await ext.downloads.cancel(item.id);
  } catch (e) {}
  // One that ended before it could be cancelled leaves its file: Tarnel
  // has it now.
  try {
    const [now] = await ext.downloads.search({ id: item.id });
    if (now && now.state === "complete" && now.exists) await ext.downloads.removeFile(item.id);
  } catch (e) {}
  try {
    await ext.downloads.erase({ id: item.id });
  } catch (e) {}
}

ext.downloads.onCreated.addListener((item) => {
  takeDownload(item);
});

function createMenus() {
  ext.contextMenus.removeAll(() => {
    ext.contextMenus.create({ id: "tarnel-link", title: "Download with Tarnel", contexts: ["link"] });
    ext.contextMenus.create({
      id: "tarnel-media",
      title: "Download with Tarnel",
      contexts: ["image", "video", "audio"],
    });
    ext.contextMenus.create({
      id: "tarnel-all",
      title: "Download all links with Tarnel",
      contexts: ["page", "selection"],
    });
  });
}
ext.runtime.onInstalled.addListener(createMenus);
ext.runtime.onStartup.addListener(createMenus);

async function sendBatch(links, page) {
  const items = [];
  for (const link of links) {
    if (!/^https?:/i.test(link)) continue;
    items.push({ url: link, cookies: await cookiesFor(link) });
  }
  if (items.length === 0) return;
  await sendToHost({ kind: "batch", referrer: page, userAgent: navigator.userAgent, items });
}

ext.contextMenus.onClicked.addListener(async (info, tab) => {
  const page = info.frameUrl || info.pageUrl || (tab && tab.url) || "";
  try {
    if (info.menuItemId === "tarnel-link" || info.menuItemId === "tarnel-media") {
      const link = info.menuItemId === "tarnel-link" ? info.linkUrl : info.srcUrl;
      await sendToHost(await downloadMessage(link, { referrer: page }));
    } else if (info.menuItemId === "tarnel-all" && tab) {
      const links = await ext.tabs.sendMessage(
        tab.id,
        { kind: "links", selection: info.menuItemId === "tarnel-all" && !!info.selectionText },
        { frameId: info.frameId || 0 },
      );
      await sendBatch(Array.isArray(links) ? links : [], page);
    }
    notify("");
  } catch (e) {
    notify(String(e.message || e));
  }
});

ext.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id !== ext.runtime.id) return false;
  if (message && message.kind === "bypass" && typeof message.link === "string") {
    bypassed.set(message.link, Date.now());
    return false;
  }
  if (message && message.kind === "ping") {
    ext.runtime
      .sendNativeMessage(TARNEL_HOST, { kind: "ping" })
      .then((answer) => reply(answer), (e) => reply({ ok: false, error: String(e.message || e) }));
    return true;
  }
  return false;
});
