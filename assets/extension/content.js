// In every page: a click on a magnet: link goes to Veltrano's torrent client.
// The browser has nothing of its own to do with such a link; when Veltrano
// does not take it, the click goes on as if this script were not there.
document.addEventListener(
  "click",
  (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || !/^magnet:/i.test(link.href)) return;
    event.preventDefault();
    const href = link.href;
    try {
      chrome.runtime.sendMessage({ magnet: href }, (answer) => {
        if (chrome.runtime.lastError || !answer || !answer.taken) location.href = href;
      });
    } catch (e) {
      location.href = href; // the extension was reloaded under this page
    }
  },
  true,
);
