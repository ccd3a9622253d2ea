// The front end's core library: the bridge to the application's commands and events.
const bridge = window.__VELLUMO__;

export function invoke(command, args, options) {
  if (!bridge) return Promise.reject("the application bridge is not available");
  return bridge.invoke(command, args, options);
}

export function listen(event, callback) {
  if (!bridge) return Promise.reject("the application bridge is not available");
  return bridge.listen(event, callback);
}

export function channel(onmessage) {
  return bridge.channel(onmessage);
}
