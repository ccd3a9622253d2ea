// The built-in agent extension of Vellumo. The application installs it into the extensions
// folder at every start, proves every file against the archive it shipped, and lists it in
// extensions.json; the window loads this entry file from there.
export const name = "@vellumo/vudod-agent";
export const version = "0.0.1";

// Called by the window with its extension context; the agent panel itself lives in the
// application's own pages, so there is nothing to register here yet.
export function activate(context) {
  return { name, version, context: context ? "given" : "none" };
}
