// Pieces of the envelope codec shared by its source files.
#pragma once

#include "kestrine/api/envelope.h"

namespace kestrine::api::detail {

// One event `[tag, payload]` from the decoder's position.
ApiResult<void> read_event_msgpack(MsgpackDecoder& in, KestrineEvent& out);

}  // namespace kestrine::api::detail
