/*
 * Sends checkpoint requests to Blender over the shared connection and turns answers and failures
 * into values, error texts and delivery classes. The scene operations leave a breadcrumb and then
 * go through checkpoint_bridge_call, which holds the connection's lock from admission to the last
 * reply. Within that lock it tries the kept stream first and falls back to a fresh, handshaken
 * link. A stream goes back into the connection after a complete reply, so later calls inherit one
 * that has just worked. The breadcrumb sink is process-wide and has a mutex of its own.
 */
#include "src/core/checkpoints/bridge/scene_requests.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "common/text/ascii.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::checkpoints::bridge {

namespace {

constexpr std::string_view kReportArea = "checkpoints_bridge";

// A function-local static is built on first use, so a breadcrumb added during another file's
// static initialization finds it ready.
std::mutex& breadcrumb_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Read or replace the sink with breadcrumb_mutex held; the reference itself gives no protection.
BreadcrumbSink& breadcrumb_sink() {
  static BreadcrumbSink sink;
  return sink;
}

// The answer rule, with the class of an error answer.
std::expected<Value, std::string> interpret(const BlenderResponse& response, DeliveryClass fallback,
                                            DeliveryClass& delivery_class) {
  auto result = bridge_response_into_result(response);
  // The class is written on an error alone, so a caller's initial value survives a success.
  if (!result) delivery_class = blender::classify_bridge_failure(result.error(), fallback);
  return result;
}

// Gives the connection's lock back and settles a contention episode that began meanwhile.
struct LockRelease {
  blender::SharedBlenderConnection& connection;
  common::async::MutexGuard& guard;
  // The lock is given back before the contention is settled. Being a destructor, this covers each
  // co_return and exception after the lock was taken.
  ~LockRelease() {
    guard.release();
    blender::settle_contention(connection);
  }
};

}  // namespace

BlenderFileInfo parse_blender_file_info(const Value& answer) {
  BlenderFileInfo info;
  if (!answer.is_object()) return info;
  // Accepts numbers stored as unsigned: -1, 12.5 or "12" leave the process id absent.
  if (auto it = answer.find("process_id"); it != answer.end() && it->is_number_unsigned()) {
    info.process_id = it->get<std::uint64_t>();
  }
  auto path = answer.find("blend_filepath");
  // The fallback depends on the key being missing, not on its value: an empty "blend_filepath"
  // beside a "filepath" of "/a.blend" still gives no path.
  if (path == answer.end()) path = answer.find("filepath");
  if (path != answer.end() && path->is_string()) {
    const auto trimmed = common::text::trim(path->get_ref<const std::string&>());
    if (!trimmed.empty()) info.filepath = std::string(trimmed);
  }
  if (auto it = answer.find("blender_version_string"); it != answer.end() && it->is_string()) {
    info.blender_version = it->get<std::string>();
  }
  // Derived from the trimmed path, so it must come after it; a path of blanks counts as none.
  info.has_filepath = info.filepath.has_value();
  if (auto it = answer.find("is_saved"); it != answer.end() && it->is_boolean()) info.is_saved = it->get<bool>();
  return info;
}

std::expected<Value, std::string> bridge_response_into_result(const BlenderResponse& response) {
  // A success without a result becomes JSON null, so callers need not tell the two apart.
  if (response.status == "success") return response.result.value_or(Value(nullptr));
  // A message that is present wins even when it is empty; the error text is looked at when there
  // is no message at all.
  if (response.message) return std::unexpected(*response.message);
  if (response.error) return std::unexpected(*response.error);
  return std::unexpected(std::string("Blender command failed"));
}

BreadcrumbSink set_bridge_breadcrumb_sink(BreadcrumbSink sink) {
  std::lock_guard lock(breadcrumb_mutex());
  // After the swap the parameter holds the previous sink, which lets a caller put it back later.
  std::swap(breadcrumb_sink(), sink);
  return sink;
}

void add_bridge_breadcrumb(std::string_view label) {
  BreadcrumbSink sink;
  {
    std::lock_guard lock(breadcrumb_mutex());
    // The sink is copied under the lock and called outside it; a sink that adds a breadcrumb or
    // installs another sink would otherwise deadlock on the mutex.
    sink = breadcrumb_sink();
  }
  if (sink) {
    sink(kBridgeBreadcrumbCategory, label);
  } else {
    logging::add_report_breadcrumb(kBridgeBreadcrumbCategory, label);
  }
}

void report_delivery_uncertain(const BlenderCommand& command, const blender::BlenderBridgeError& failure) {
  const auto phase = blender::delivery_submission_label(failure.delivery_phase);
  // A phase without a submission label is one where nothing uncertain can have happened, so
  // neither log line nor report is made.
  if (!phase) return;
  spdlog::warn("[checkpoints-bridge] delivery_uncertain command={} phase={}", blender::command_type_label(command.type),
               *phase);
  const auto detail = blender::bridge_failure_detail(failure, command);
  logging::ReportMap extras;
  // Each top-level key of the detail becomes one extra of the report.
  for (const auto& [key, value] : detail.items()) extras[key] = value;
  logging::report_handled_error_with_detail(kReportArea, "delivery_uncertain", std::nullopt, std::nullopt, extras);
}

asio::awaitable<std::expected<Value, std::string>> checkpoint_bridge_call(
    blender::SharedBlenderConnection& connection, std::string type, Value params, DeliveryClass& delivery_class,
    std::optional<std::chrono::nanoseconds> lock_wait) {
  // The command is built once and kept in the coroutine's frame, since it may be sent twice and is
  // needed again for the failure report.
  const BlenderCommand command{std::move(type), std::move(params)};
  const common::Clock& clock = connection.clock;
  // Every holder of the lock is bounded by its own limits; the wait is bounded as well, and a
  // link still held past it answers busy instead of queueing for ever.
  const auto wait = lock_wait.value_or(blender::longest_lock_wait(connection));
  auto locked = co_await connection.lock.lock_for(clock, wait);
  // No guard was obtained, so neither the stream nor the admission may be touched; the diagnostic
  // answer goes through the usual answer rule to become the error text.
  if (!locked) {
    delivery_class = DeliveryClass::other;
    co_return bridge_response_into_result(blender::log_bridge_reconnect_diagnostic(connection));
  }
  common::async::MutexGuard guard = std::move(*locked);
  // Declared after the guard it refers to, so it is destroyed first, while the guard still exists.
  LockRelease release{connection, guard};

  auto admission = co_await blender::run_managed_operation(connection);
  // An answer from the admission is final and the command is not sent; an empty one lets the
  // command go on.
  if (admission) co_return interpret(*admission, DeliveryClass::other, delivery_class);

  const blender::BlenderConnection settings = connection.settings;
  // The stream is moved out of the connection and put back after a complete reply, so a link that
  // broke midway is not handed to the next caller.
  blender::BlenderStream kept = std::move(connection.kept_stream);
  if (kept) {
    auto usable = blender::drop_stale_cached_stream(std::move(kept), "[checkpoints]");
    if (usable) {
      blender::BlenderStream stream = std::move(*usable);
      auto reply = co_await blender::send_and_receive(settings, stream, command, clock);
      if (reply) {
        connection.kept_stream = std::move(stream);
        // A reply has arrived, so an error in it is Blender's own refusal, hence rejected as the
        // fallback class.
        co_return interpret(*reply, DeliveryClass::rejected, delivery_class);
      }
      stream.reset();
      // Decides between giving up and sending again. A command that Blender may already have
      // carried out must stop here, or a second send could run it twice.
      if (!blender::is_retryable_bridge_failure(command, reply.error())) {
        delivery_class = static_cast<DeliveryClass>(blender::bridge_failure_delivery_class(reply.error()));
        report_delivery_uncertain(command, reply.error());
        co_return std::unexpected(std::move(reply.error().message));
      }
      spdlog::warn("[checkpoints] dropping stale Blender stream: {}", reply.error().message);
    }
  }

  // Reached with no kept stream, with one found stale before use, or after a retryable failure;
  // the old stream is closed by then.
  auto connected = co_await blender::connect_bridge(settings, clock);
  if (!connected) {
    std::string failure = std::move(connected.error());
    // Nothing is retried here: a refused port names what the status diagnosis says to do.
    if (blender::is_refused_port_text(failure) && connection.refused_port) {
      const std::chrono::seconds window = blender::launch_window_of(settings);
      const blender::RefusedPortVerdict verdict = co_await connection.refused_port(window);
      failure = blender::refused_port_text(std::move(failure), verdict);
    }
    // Classified after the text may have been replaced, so the class is judged from the text the
    // caller receives.
    delivery_class = blender::classify_bridge_failure(failure, DeliveryClass::connect_failed);
    co_return std::unexpected(std::move(failure));
  }
  blender::BlenderStream stream = std::move(*connected);
  // A fresh link needs the handshake before its first command; a kept stream skips it.
  auto shaken = co_await blender::bridge_handshake(settings, stream, clock);
  if (!shaken) {
    delivery_class = blender::classify_bridge_failure(shaken.error(), DeliveryClass::other);
    co_return std::unexpected(std::move(shaken.error()));
  }
  auto reply = co_await blender::send_and_receive(settings, stream, command, clock);
  // There is no retry after this send, whatever kind of failure it was.
  if (!reply) {
    delivery_class = static_cast<DeliveryClass>(blender::bridge_failure_delivery_class(reply.error()));
    report_delivery_uncertain(command, reply.error());
    co_return std::unexpected(std::move(reply.error().message));
  }
  // The stream is kept even when the reply is an error answer, because the link itself has just
  // worked.
  connection.kept_stream = std::move(stream);
  co_return interpret(*reply, DeliveryClass::rejected, delivery_class);
}

asio::awaitable<std::expected<Value, std::string>> checkpoint_bridge_call(blender::SharedBlenderConnection& connection,
                                                                          std::string type, Value params) {
  // Lives in this coroutine's frame and so outlives the inner call, which writes to it by
  // reference.
  DeliveryClass ignored = DeliveryClass::other;
  auto checkpoint_bridge_call_awaitable = checkpoint_bridge_call(connection, std::move(type), std::move(params),
                                                                 ignored);
  co_return co_await std::move(checkpoint_bridge_call_awaitable);
}

asio::awaitable<std::expected<BlenderFileInfo, std::string>> bridge_get_info(
    blender::SharedBlenderConnection& connection) {
  DeliveryClass dropped = DeliveryClass::other;
  auto asking = bridge_get_info(connection, dropped);
  co_return co_await std::move(asking);
}

asio::awaitable<std::expected<BlenderFileInfo, std::string>> bridge_get_info(
    blender::SharedBlenderConnection& connection, DeliveryClass& delivery_class,
    std::optional<std::chrono::nanoseconds> lock_wait) {
  add_bridge_breadcrumb("get_info");
  std::string type = "get_blender_info";
  // An explicit empty object, as a default Value would be sent as null.
  Value params = Value::object();
  auto checkpoint_bridge_call_awaitable = checkpoint_bridge_call(connection, std::move(type), std::move(params),
                                                                 delivery_class, lock_wait);
  auto answer =
      co_await std::move(checkpoint_bridge_call_awaitable);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_blender_file_info(*answer);
}

namespace {

asio::awaitable<std::expected<void, std::string>> send_without_answer(blender::SharedBlenderConnection& connection,
                                                                      std::string type) {
  // The breadcrumb must come before the type is moved into the call below.
  add_bridge_breadcrumb(type);
  Value params = Value::object();
  auto checkpoint_bridge_call_awaitable = checkpoint_bridge_call(connection, std::move(type), std::move(params));
  auto answer = co_await std::move(checkpoint_bridge_call_awaitable);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> save_scene_via_bridge(blender::SharedBlenderConnection& connection) {
  std::string type = "save_mainfile";
  auto send_without_answer_awaitable = send_without_answer(connection, std::move(type));
  co_return co_await std::move(send_without_answer_awaitable);
}

void log_bridge_delivery_uncertain(std::string_view command_type) {
  // Writes a log line and nothing else; the command is sent by the caller.
  spdlog::debug("[checkpoints-bridge] sending {} whose delivery may stay uncertain", command_type);
}

}  // namespace vellumo::core::checkpoints::bridge
