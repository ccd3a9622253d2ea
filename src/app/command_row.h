// The pieces of the command table: a row names one command, its kind and how its arguments
// are obtained, in declared order, before its operation runs. Later subsystems add one row per
// command (see command_table.cpp); nothing else needs to change.
//
//   sync_command("get_app_configurations", op, AppHandle{"appHandle"})
//   sync_command("update_app_configuration", op, AppHandle{"appHandle"},
//                Value<core::app::AppConfiguration>{"configuration"})
//   async_command("read_logs", op, AppHandle{"app"})          // op runs inside its task
//   coroutine_command("download_files", op, ...)              // op returns awaitable<R>
//
// An operation returns void, a value, or std::expected<value, error>; a value becomes its JSON
// form (via `to_json` found by lookup, or the JSON library), an error a JSON string (or the
// error object itself when the error is JSON).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"
#include "src/app/command_values.h"

namespace vellumo::app {

using platform::webview::Application;
using platform::webview::Channel;
using platform::webview::CommandRequest;
using platform::webview::Json;
using platform::webview::Responder;

enum class CommandKind { sync, async };

// One answer: a result as JSON text, or an error as a JSON value.
struct Answer {
  bool ok = true;
  std::string result_text = "null";
  Json error;

  static Answer success(std::string json_text) { return Answer{true, std::move(json_text), Json()}; }
  static Answer failure(Json error) { return Answer{false, "null", std::move(error)}; }
};

// What an argument sees of the call.
struct CallContext {
  Application& app;
  const CommandRequest& request;
};

// Hands a piece of work to the asynchronous runtime (one task per call).
using TaskStarter = std::function<void(std::function<void()>)>;

// An async row whose operation is a coroutine: given the application and the call (owned by
// the task), obtains the arguments and awaits the operation.
using AwaitableRunner =
    std::function<boost::asio::awaitable<Answer>(Application&, std::shared_ptr<const CommandRequest>)>;

struct CommandRow {
  std::string_view name;
  CommandKind kind = CommandKind::sync;
  // Obtains the arguments in order and runs the operation (on the calling thread for sync
  // rows, inside its own task for async rows).
  std::function<Answer(const CallContext&)> run;
  // Set instead of `run` for async rows whose operation is a coroutine.
  AwaitableRunner run_awaitable;
  // A sync row that runs on the calling (main) thread: the rows that end or restart the
  // application, whose steps rely on the order of the work posted to the main thread. Every
  // other sync row runs on the dispatch's sync thread.
  bool on_calling_thread = false;
};

// Marks a sync row to run on the calling thread (see `CommandRow::on_calling_thread`).
inline CommandRow on_calling_thread(CommandRow row) {
  row.on_calling_thread = true;
  return row;
}

// --- Argument texts ------------------------------------------------------------------------

std::string wrap_argument_error(std::string_view key, std::string_view command, std::string_view text);
std::string unnamed_argument_text(std::string_view command);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view key, std::string_view command);
std::string invalid_channel_text(std::string_view value);

// --- Argument sources ----------------------------------------------------------------------

// The application handle under "app", "appHandle" or "handle"; never read from JSON.
struct AppHandle {
  std::string_view key;
  using value_type = std::reference_wrapper<Application>;
  std::expected<value_type, Json> obtain(const CallContext& call, std::string_view) const {
    return std::ref(call.app);
  }
};

// The whole request (raw body and headers), for the raw-body commands.
struct WholeRequest {
  using value_type = std::reference_wrapper<const CommandRequest>;
  std::expected<value_type, Json> obtain(const CallContext& call, std::string_view) const {
    return std::cref(call.request);
  }
};

// A managed state of type S, looked up by type.
template <class S>
struct State {
  std::string_view key;
  using value_type = std::reference_wrapper<S>;
  std::expected<value_type, Json> obtain(const CallContext& call, std::string_view command) const {
    if (S* state = call.app.template try_state<S>()) return std::ref(*state);
    return std::unexpected(Json(state_not_managed_text(key, command)));
  }
};

namespace detail {

// Looks the key up following the front-end value rules; nothing when the key is missing.
std::expected<const Json*, Json> find_front_end_value(const CallContext& call, std::string_view command,
                                                      std::string_view key, bool required);

}  // namespace detail

// A required front-end value of type T.
template <class T>
struct Value {
  std::string_view key;
  using value_type = T;
  std::expected<T, Json> obtain(const CallContext& call, std::string_view command) const {
    auto found = detail::find_front_end_value(call, command, key, /*required=*/true);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::unexpected(Json(wrap_argument_error(key, command, missing_key_text(command, key))));
    auto decoded = ValueDecoder<T>::decode(**found);
    if (!decoded) return std::unexpected(Json(wrap_argument_error(key, command, decoded.error())));
    return std::move(*decoded);
  }
};

// An optional front-end value of type T: absent when the key is missing or holds null.
template <class T>
struct Optional {
  std::string_view key;
  using value_type = std::optional<T>;
  std::expected<value_type, Json> obtain(const CallContext& call, std::string_view command) const {
    auto found = detail::find_front_end_value(call, command, key, /*required=*/false);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return value_type();
    auto decoded = ValueDecoder<T>::decode(**found);
    if (!decoded) return std::unexpected(Json(wrap_argument_error(key, command, decoded.error())));
    return value_type(std::move(*decoded));
  }
};

// A front-end channel named by "__CHANNEL__:<n>", turned into a sender the command keeps.
struct ChannelArgument {
  std::string_view key;
  using value_type = Channel;
  std::expected<Channel, Json> obtain(const CallContext& call, std::string_view command) const;
};

// --- Answers -------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept HasToJson = requires(const T& value) { to_json(value); };

// Serialises one JSON value; invalid UTF-8 in a string is a failure of the serialiser.
template <class J>
std::expected<std::string, std::string> dump_json(const J& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

template <class T>
std::expected<std::string, std::string> result_text(const T& value) {
  if constexpr (is_optional<T>::value) {
    if (!value) return std::string("null");
    return result_text(*value);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return dump_json(value);
  } else if constexpr (HasToJson<T>) {
    return dump_json(to_json(value));
  } else {
    return dump_json(Json(value));
  }
}

template <class E>
Json error_json(const E& error) {
  if constexpr (std::is_same_v<E, Json>) {
    return error;
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return Json(std::string(std::string_view(error)));
  } else {
    return Json(to_text(error));
  }
}

inline Answer answer_from_text(std::expected<std::string, std::string> text) {
  if (!text) return Answer::failure(Json(text.error()));
  return Answer::success(std::move(*text));
}

template <class R>
Answer to_answer(R&& outcome) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_expected<T>::value) {
    if (!outcome) return Answer::failure(error_json(outcome.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Answer::success("null");
    } else {
      return answer_from_text(result_text(*outcome));
    }
  } else {
    return answer_from_text(result_text(outcome));
  }
}

// Obtains the arguments one by one, in declared order; the first that cannot be obtained ends
// the walk with its error.
template <class Tuple>
std::expected<std::remove_cvref_t<Tuple>, Json> obtain_all(const CallContext&, std::string_view, Tuple&& values) {
  return std::forward<Tuple>(values);
}

template <class Tuple, class Spec, class... Rest>
auto obtain_all(const CallContext& call, std::string_view name, Tuple&& values, const Spec& spec, const Rest&... rest)
    -> std::expected<decltype(std::tuple_cat(
                         std::declval<std::remove_cvref_t<Tuple>>(),
                         std::declval<std::tuple<typename Spec::value_type, typename Rest::value_type...>>())),
                     Json> {
  auto obtained = spec.obtain(call, name);
  if (!obtained) return std::unexpected(std::move(obtained.error()));
  return obtain_all(call, name,
                    std::tuple_cat(std::forward<Tuple>(values),
                                   std::tuple<typename Spec::value_type>(std::move(*obtained))),
                    rest...);
}

template <class Op, class Tuple>
Answer apply_operation(const Op& op, Tuple& values) {
  using R = decltype(std::apply(op, values));
  if constexpr (std::is_void_v<R>) {
    std::apply(op, values);
    return Answer::success("null");
  } else {
    return to_answer(std::apply(op, values));
  }
}

template <class Op, class... Specs>
std::function<Answer(const CallContext&)> make_runner(std::string_view name, Op op, Specs... specs) {
  return [name, op = std::move(op), specs...](const CallContext& call) -> Answer {
    auto values = obtain_all(call, name, std::tuple<>(), specs...);
    if (!values) return Answer::failure(std::move(values.error()));
    return apply_operation(op, *values);
  };
}

template <class T>
struct awaited;
template <class T>
struct awaited<boost::asio::awaitable<T>> {
  using type = T;
};

// The task of a coroutine row: obtains the arguments (in declared order, inside the task) and
// awaits the operation. `op` lives in the command table, `request` is owned by this frame.
template <class Op, class... Specs>
boost::asio::awaitable<Answer> obtain_and_await(std::string_view name, const Op* op, std::tuple<Specs...> specs,
                                                Application* app, std::shared_ptr<const CommandRequest> request) {
  const CallContext call{*app, *request};
  auto values = std::apply(
      [&](const Specs&... each) { return obtain_all(call, name, std::tuple<>(), each...); }, specs);
  if (!values) co_return Answer::failure(std::move(values.error()));
  using R = typename awaited<decltype(std::apply(*op, *values))>::type;
  if constexpr (std::is_void_v<R>) {
    co_await std::apply(*op, *values);
    co_return Answer::success("null");
  } else {
    R result = co_await std::apply(*op, *values);
    co_return to_answer(std::move(result));
  }
}

template <class Op, class... Specs>
AwaitableRunner make_awaitable_runner(std::string_view name, Op op, Specs... specs) {
  return [name, op = std::move(op), specs = std::tuple<Specs...>(specs...)](
             Application& app, std::shared_ptr<const CommandRequest> request) -> boost::asio::awaitable<Answer> {
    return obtain_and_await(name, &op, specs, &app, std::move(request));
  };
}

}  // namespace detail

// A command whose operation runs inside the dispatch.
template <class Op, class... Specs>
CommandRow sync_command(std::string_view name, Op op, Specs... specs) {
  return CommandRow{name, CommandKind::sync, detail::make_runner(name, std::move(op), std::move(specs)...), {}};
}

// A command that runs as its own task on the asynchronous runtime: the task obtains the
// arguments (same order, same errors), runs the operation and answers.
template <class Op, class... Specs>
CommandRow async_command(std::string_view name, Op op, Specs... specs) {
  return CommandRow{name, CommandKind::async, detail::make_runner(name, std::move(op), std::move(specs)...), {}};
}

// An async command whose operation is a coroutine (returns boost::asio::awaitable<R>): its task
// runs on the asynchronous runtime, obtains the arguments and awaits the operation.
template <class Op, class... Specs>
CommandRow coroutine_command(std::string_view name, Op op, Specs... specs) {
  return CommandRow{name, CommandKind::async, {},
                    detail::make_awaitable_runner(name, std::move(op), std::move(specs)...)};
}

}  // namespace vellumo::app
