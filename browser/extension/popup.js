// The popup: whether Tarnel answers, the pause switch and the settings.
"use strict";

const list = (text) => text.split(",").map((s) => s.trim()).filter((s) => s !== "");

async function showState() {
  const state = document.getElementById("state");
  const answer = await ext.runtime.sendMessage({ kind: "ping" });
  if (answer && answer.ok) {
    state.className = "ok";
    state.textContent =
      "Tarnel " + answer.version + " is reachable" +
      (answer.window ? "; its window is open." : "; its window starts with the next download.");
  } else {
    state.className = "bad";
    state.textContent =
      "Tarnel cannot be reached (" + ((answer && answer.error) || "no answer") +
      "). Downloads stay in the browser. Run tarnel-desktop --install-browser-hosts.";
  }
}

async function showSettings() {
  const s = await loadSettings();
  document.getElementById("paused").checked = s.paused;
  document.getElementById("minSize").value = s.minSize / (1024 * 1024);
  document.getElementById("skipTypes").value = s.skipTypes.join(", ");
  document.getElementById("skipSites").value = s.skipSites.join(", ");
  document.getElementById("bypassModifier").value = s.bypassModifier;
}

function save() {
  const mib = parseFloat(document.getElementById("minSize").value);
  ext.storage.local.set({
    paused: document.getElementById("paused").checked,
    minSize: Number.isFinite(mib) && mib >= 0 ? Math.round(mib * 1024 * 1024) : DEFAULT_SETTINGS.minSize,
    skipTypes: list(document.getElementById("skipTypes").value),
    skipSites: list(document.getElementById("skipSites").value),
    bypassModifier: document.getElementById("bypassModifier").value,
  });
}

for (const id of ["paused", "minSize", "skipTypes", "skipSites", "bypassModifier"])
  document.getElementById(id).addEventListener("change", save);
showSettings();
showState();
