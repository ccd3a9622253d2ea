// The start page: shows the application's state as its commands answer it.
import { invoke, listen } from "@vellumo/core";

const rows = [
  ["Configuration", "get_app_configurations"],
  ["Data folder", "get_tovra_data_folder_path"],
  ["Local server port", "local_server_port"],
];

function show(label, ok, value) {
  const row = document.createElement("tr");
  const name = document.createElement("th");
  name.textContent = label;
  const cell = document.createElement("td");
  const text = typeof value === "string" ? value : JSON.stringify(value, null, 2);
  cell.textContent = ok ? text : "error: " + text;
  if (!ok) cell.className = "error";
  const code = document.createElement("pre");
  code.append(cell.textContent);
  cell.replaceChildren(code);
  row.append(name, cell);
  return row;
}

async function main() {
  const root = document.getElementById("root");
  const heading = document.createElement("h1");
  heading.textContent = "Vellumo";
  const table = document.createElement("table");
  root.replaceChildren(heading, table);
  listen("theme-changed", ({ payload }) => {
    document.documentElement.dataset.theme = payload === "dark" ? "dark" : "light";
  });
  for (const [label, command] of rows) {
    try {
      table.append(show(label, true, await invoke(command, {})));
    } catch (error) {
      table.append(show(label, false, error));
    }
  }
  const loader = document.getElementById("initial-loader");
  if (loader) loader.remove();
}

main();
