// The stand-in client's service worker caches nothing: every request goes to the network.
// It takes over at once and removes the caches a previous client left, so that a page
// replaced by this build is never served from a stale copy.
self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});
