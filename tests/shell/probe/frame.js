// A frame of the page's own origin that tries to take itself to the network: only the window's
// navigation policy stands in its way (the frame's own navigation is not a fetch).
const port = location.hash.slice(1);
setTimeout(() => { location.href = `https://127.0.0.1:${port}/subframe-navigate-probe`; }, 100);
