// Tarnel's page script: tells the background when a link is clicked with
// the bypass modifier (that download stays in the browser), and lists a
// page's links for "Download all links with Tarnel".
"use strict";
(() => {
  const ext = globalThis.browser ?? globalThis.chrome;
  let modifier = "alt";
  ext.storage.local.get({ bypassModifier: "alt" }).then((s) => (modifier = s.bypassModifier));
  ext.storage.onChanged.addListener((changes) => {
    if (changes.bypassModifier) modifier = changes.bypassModifier.newValue;
  });

  const held = (event) =>
    (modifier === "alt" && event.altKey) ||
    (modifier === "shift" && event.shiftKey) ||
    (modifier === "ctrl" && event.ctrlKey);

  document.addEventListener(
    "click",
    (event) => {
      if (!held(event)) return;
      const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
      if (anchor) ext.runtime.sendMessage({ kind: "bypass", link: anchor.href });
    },
    true,
  );

  ext.runtime.onMessage.addListener((message, sender, reply) => {
    if (!message || message.kind !== "links") return false;
    let anchors = Array.from(document.querySelectorAll("a[href]"));
    const selection = window.getSelection();
    if (message.selection && selection && selection.rangeCount > 0 && !selection.isCollapsed)
      anchors = anchors.filter((a) => selection.containsNode(a, true));
    const links = [...new Set(anchors.map((a) => a.href).filter((h) => /^https?:/i.test(h)))];
    reply(links);
    return false;
  });
})();
