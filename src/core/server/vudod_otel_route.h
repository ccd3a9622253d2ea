// The agent's trace export, POST /v1/vudod-otel-traces: a trace token in `x-vellumo-vudod-otel`,
// a JSON body of at most 4 MiB, and the answer `{}` whatever happens.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>

#include "src/core/server/dispatcher.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::server {

inline constexpr std::size_t kTraceBodyLimit = 4194304;

// Whether the SHA-256 of a presented token is a live trace token (expired entries are dropped
// by the registry as it looks).
using TraceTokenCheck = std::function<bool(const Digest& token_digest)>;
// Takes the parsed export and the exporting agent's token digest; never fails.
using TraceIngest = std::function<void(const nlohmann::json& traces, const Digest& token_digest)>;

// True when the media type (up to the first ";", trimmed) is exactly "application/json".
bool is_json_content_type(const Headers& headers);

// The route's handler for the dispatcher's table.
WholeRequestHandler make_vudod_otel_traces_route(TraceTokenCheck check, TraceIngest ingest);

}  // namespace vellumo::core::server
