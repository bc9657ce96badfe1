// The extension's settings, kept in storage.local, and the rule that
// decides whether Tarnel takes a download. Shared by the background script
// and the popup.
"use strict";

const ext = globalThis.browser ?? globalThis.chrome;

const TARNEL_HOST = "org.tarnel.browser_host";

const DEFAULT_SETTINGS = {
  paused: false,
  minSize: 1024 * 1024,   // bytes; a download of unknown size goes to Tarnel
  skipTypes: [],          // file extensions ("iso") or MIME types ("application/pdf")
  skipSites: [],          // host names; their subdomains are left alone too
  bypassModifier: "alt",  // "alt", "shift", "ctrl" or "none": a click with it stays in the browser
};

async function loadSettings() {
  const stored = await ext.storage.local.get(DEFAULT_SETTINGS);
  return Object.assign({}, DEFAULT_SETTINGS, stored);
}

function hostOf(link) {
  try {
    return new URL(link).hostname.toLowerCase();
  } catch (e) {
    return "";
  }
}

function siteSkipped(host, sites) {
  return sites.some((site) => {
    site = site.trim().toLowerCase().replace(/^\./, "");
    return site !== "" && (host === site || host.endsWith("." + site));
  });
}

function typeSkipped(name, mime, types) {
  const lowerName = (name || "").toLowerCase();
  const lowerMime = (mime || "").toLowerCase();
  return types.some((type) => {
    type = type.trim().toLowerCase().replace(/^\./, "");
    if (type === "") return false;
    if (type.includes("/")) return lowerMime === type;
    return lowerName.endsWith("." + type);
  });
}

// Whether Tarnel takes a download the browser started: item carries url,
// finalUrl, filename, mime and the size (totalBytes or fileSize, -1 or 0
// when unknown).
function tarnelTakes(item, settings) {
  if (settings.paused) return false;
  const link = item.finalUrl || item.url || "";
  if (!/^https?:/i.test(link)) return false;
  if (siteSkipped(hostOf(link), settings.skipSites)) return false;
  if (typeSkipped(item.filename || link.split(/[?#]/)[0], item.mime, settings.skipTypes))
    return false;
  const size = item.totalBytes > 0 ? item.totalBytes : item.fileSize > 0 ? item.fileSize : -1;
  return size < 0 || size >= settings.minSize;
}

if (typeof module !== "undefined") module.exports = { tarnelTakes, siteSkipped, typeSkipped };
