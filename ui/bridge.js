// The page reaches the engine only through window.__ORVALO_BRIDGE__ (invoke / listen), which the
// window shell injects before any module runs. It is looked up on every call, so a page opened
// without it still loads and simply gets rejected calls.

function bridge() {
  return window.__ORVALO_BRIDGE__;
}

export function invoke(command, args = {}) {
  const b = bridge();
  if (!b || typeof b.invoke !== "function") {
    return Promise.reject(new Error("The Orvalo Presence bridge is not available."));
  }
  try {
    return Promise.resolve(b.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen(event, handler) {
  const b = bridge();
  if (b && typeof b.listen === "function") b.listen(event, handler);
}
