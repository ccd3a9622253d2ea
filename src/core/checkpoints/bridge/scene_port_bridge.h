// The checkpoint engine's scene port on the real bridge: each blocking call of the port runs the
// matching bridge operation on the application's runtime and waits for it.
//
// The capture asks Blender for the file it expects to be open (the one the last `get_info`
// answered, asked afresh when there was none), so a capture of a file Blender no longer has open
// fails with "snapshot_project_changed" instead of committing the wrong scene. A thumbnail that
// the extension wrote is logged and reported, then re-encoded within the thumbnail limits; a
// thumbnail that fails any of this is dropped and never fails the capture.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/runtime.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/checkpoints/bridge/png_buffer.h"
#include "src/core/checkpoints/bridge/scene_capture.h"
#include "src/core/checkpoints/kestrine/engine/scene_port.h"

namespace vellumo::core::checkpoints::bridge {

class BridgeScenePort final : public kestrine::engine::ScenePort {
 public:
  // `runtime` must outlive the port; its calls must not be made on one of its threads.
  BridgeScenePort(blender::SharedConnection connection, common::async::Runtime& runtime, ThumbnailLimits limits = {});

  std::expected<kestrine::engine::SceneFileInfo, std::string> get_info() override;
  // Waits for the shared link at most `kQueryLockWait`.
  std::expected<kestrine::engine::SceneFileInfo, std::string> query_info() override;
  std::expected<void, std::string> save() override;
  std::expected<kestrine::engine::SceneCapture, std::string> capture(
      const kestrine::engine::SceneCaptureRequest& request) override;
  std::optional<std::filesystem::path> capture_thumbnail(const std::filesystem::path& store_root,
                                                         const std::string& label) override;
  std::expected<std::optional<std::uint64_t>, std::string> reload_project_file(
      const std::filesystem::path& expected_file) override;
  std::expected<void, std::string> run_command(const std::string& type, const nlohmann::json& params) override;

  // The class of the last failed capture (other when none failed).
  DeliveryClass last_capture_class() const;
  // Its name.
  std::string last_capture_cause() const override;

 private:
  // On a failure `delivery_class` is the class of the step that failed.
  std::expected<BlenderFileInfo, std::string> fetch_info(DeliveryClass& delivery_class,
                                                        std::optional<std::chrono::nanoseconds> lock_wait = std::nullopt);
  // The kept thumbnail after its re-encoding, or nothing (the file is then removed).
  std::optional<std::filesystem::path> keep_thumbnail(const std::filesystem::path& shot,
                                                      const std::expected<ThumbnailCapture, std::string>& outcome,
                                                      std::string_view project_id, bool current_view);

  blender::SharedConnection connection_;
  common::async::Runtime& runtime_;
  ThumbnailLimits limits_;
  mutable std::mutex mutex_;
  std::optional<BlenderFileInfo> last_info_;
  DeliveryClass last_capture_class_ = DeliveryClass::other;
};

}  // namespace vellumo::core::checkpoints::bridge
