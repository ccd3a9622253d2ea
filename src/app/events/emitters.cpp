/*
 * Builds the JSON payloads of front-end events and wraps an emit function into one typed callable
 * per event. Each factory moves the emit function into the closure it returns; a call then builds
 * the payload, or passes a given one on, and sends it under a fixed event name. The closures share
 * no state, so they can be made and called in any order.
 */
#include "src/app/events/emitters.h"

#include <utility>

namespace vellumo::app {

nlohmann::json confirm_restore_payload(std::string_view request_id, std::string_view project_id,
                                       std::string_view checkpoint_id, std::string_view title, std::string_view time) {
  nlohmann::json payload = nlohmann::json::object();
  // The JSON value copies the text, so the views need to stay valid only during the call.
  payload["requestId"] = request_id;
  payload["projectId"] = project_id;
  payload["checkpointId"] = checkpoint_id;
  payload["title"] = title;
  payload["time"] = time;
  return payload;
}

nlohmann::json ask_bisect_payload(std::string_view request_id, std::string_view checkpoint_id,
                                  std::string_view question) {
  nlohmann::json payload = nlohmann::json::object();
  payload["requestId"] = request_id;
  payload["checkpointId"] = checkpoint_id;
  payload["question"] = question;
  return payload;
}

nlohmann::json external_agent_prompt_payload(std::string_view request_id, std::string_view prompt,
                                             const std::optional<std::string>& thread_id,
                                             const std::optional<std::string>& app) {
  nlohmann::json payload = nlohmann::json::object();
  payload["requestId"] = request_id;
  payload["prompt"] = prompt;
  // An absent value is written as null rather than left out, so both keys are in every payload: no
  // thread and app "x" give "threadId": null and "app": "x".
  payload["threadId"] = thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr);
  payload["app"] = app ? nlohmann::json(*app) : nlohmann::json(nullptr);
  return payload;
}

ConfirmRestoreEmitter make_emit_confirm_restore(EmitFunction emit) {
  // The emit function must not be empty: calling an empty std::function throws, and the cast to
  // void drops only a returned error.
  return [emit = std::move(emit)](std::string_view request_id, std::string_view project_id,
                                  std::string_view checkpoint_id, std::string_view title, std::string_view time) {
    (void)emit(kConfirmRestoreEvent, confirm_restore_payload(request_id, project_id, checkpoint_id, title, time));
  };
}

CheckpointsUpdatedEmitter make_emit_checkpoints_updated(EmitFunction emit) {
  // This event carries no data, so its payload is an explicit JSON null.
  return [emit = std::move(emit)] { (void)emit(kCheckpointsUpdatedEvent, nlohmann::json(nullptr)); };
}

AskBisectEmitter make_emit_ask_bisect(EmitFunction emit) {
  return [emit = std::move(emit)](std::string_view request_id, std::string_view checkpoint_id,
                                  std::string_view question) {
    (void)emit(kAskBisectEvent, ask_bisect_payload(request_id, checkpoint_id, question));
  };
}

ExternalAgentPromptEmitter make_emit_external_agent_prompt(EmitFunction emit) {
  return [emit = std::move(emit)](std::string_view request_id, std::string_view prompt,
                                  const std::optional<std::string>& thread_id, const std::optional<std::string>& app) {
    (void)emit(kExternalAgentPromptEvent, external_agent_prompt_payload(request_id, prompt, thread_id, app));
  };
}

ExternalAgentConnectionEmitter make_emit_external_agent_connection(EmitFunction emit) {
  // The connection goes out as given, with no check of its shape.
  return [emit = std::move(emit)](const nlohmann::json& connection) {
    (void)emit(kExternalAgentConnectionEvent, connection);
  };
}

}  // namespace vellumo::app
