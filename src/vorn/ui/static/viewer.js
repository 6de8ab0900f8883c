// The flows viewer's one script: asks before an action runs, and refreshes the page's
// content while flows run (it fetches the page again and swaps the content in when it
// changed; never while a payload is open or a filter is being typed in).
"use strict";

document.addEventListener("submit", (event) => {
  const form = event.target;
  if (form instanceof HTMLFormElement && form.dataset.confirm !== undefined &&
      !window.confirm(form.dataset.confirm)) {
    event.preventDefault();
  }
});

(function refresh() {
  const seconds = parseFloat(document.body.dataset.refresh || "0");
  if (!(seconds > 0)) return;
  const live = document.getElementById("live");
  const busy = () =>
    document.hidden || (live && !live.checked) ||
    document.querySelector("#content details[open]") !== null ||
    (document.activeElement && document.activeElement.closest("#content form") !== null);
  async function tick() {
    if (!busy()) {
      try {
        const response = await fetch(window.location.href, {cache: "no-store"});
        if (response.ok) {
          const page = new DOMParser().parseFromString(await response.text(), "text/html");
          const fresh = page.getElementById("content");
          const content = document.getElementById("content");
          if (fresh && content && fresh.innerHTML !== content.innerHTML && !busy()) {
            content.innerHTML = fresh.innerHTML;
          }
        }
      } catch (e) {
        // The viewer stopped or the network failed: try again at the next tick.
      }
    }
    window.setTimeout(tick, seconds * 1000);
  }
  window.setTimeout(tick, seconds * 1000);
})();
