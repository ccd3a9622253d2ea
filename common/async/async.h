// The concurrency toolkit on Asio C++20 coroutines. Conventions:
// - Every wait is a coroutine (`asio::awaitable`); cancelling the waiting coroutine ends the
//   wait with Asio's operation_aborted system_error and leaves the primitive as it was.
// - Time-outs take an injectable `Clock`, so tests drive them with a `ManualClock`.
// - Outcomes that are not values are `AsyncError`s (`timed_out`, `closed`, `cancelled`).
// - A lock (`AsyncMutex`, or any std::mutex) is never held across a wait on a peer.
#pragma once

#include "common/async/broadcast.h"
#include "common/async/cancel_scope.h"
#include "common/async/channel.h"
#include "common/async/errors.h"
#include "common/async/notify.h"
#include "common/async/one_shot.h"
#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/single_flight.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"
#include "common/async/watch.h"
