// An open dialog stays on screen while other commands answer; cancelled, it answers null.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/webview/file_dialog.h"
#include "platform/webview/webview.h"
#include "src/app/dispatch.h"

namespace vellumo::app {
namespace {

namespace webview = platform::webview;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longest wait for the dialog to appear and for answers that are expected to come. The 100 ms wait
// further down is the opposite case: there a timeout is the wanted result.
constexpr auto kDeadline = 60s;

struct Answered {
  bool ok = false;
  std::string json;
};

// Calls a command the way the window does (on the main thread) and hands back its answer.
std::future<Answered> call(webview::Application& app, std::string command, webview::Json args) {
  // The promise is shared because this function returns before the answer exists and std::promise
  // cannot be copied; the copy held by the responder keeps it alive until then.
  auto promise = std::make_shared<std::promise<Answered>>();
  auto future = promise->get_future();
  // app is held by reference, so the application must outlive the posted task.
  app.run_on_main_thread([&app, promise, command = std::move(command), args = std::move(args)] {
    webview::CommandRequest request;
    request.command = command;
    request.args = args;
    request.window_label = "main";
    request.origin = std::string(webview::kAppOrigin);
    app.invoke(std::move(request), webview::Responder(command, [promise](bool ok, std::string json) {
                 promise->set_value({ok, std::move(json)});
               }));
  });
  return future;
}

TEST(DialogCommands, AnOpenDialogLetsOtherCommandsAnswerAndACancelAnswersNull) {
  webview::ApplicationConfig config;
  config.product_name = "Vellumo";
  config.identifier = "com.vellumo.dialog-test";
  config.version = "2.1.25";
  webview::Application app(std::move(config));
  app.set_command_handler(dispatch_command);

  std::promise<void> checked;
  std::thread driver;
  const int status = app.run([&](webview::Application& running, const webview::RunEvent& event) {
    if (event.kind != webview::RunEventKind::kReady) return;
    // run keeps the calling thread in its event loop, and the posted calls need that loop. The
    // test's waits therefore block a thread of their own, which is joined after run has returned.
    driver = std::thread([&running, &checked] {
      auto dialog = call(running, "open_dialog", {{"options", {{"multiple", true}, {"filters", {{{"name", "Images"}, {"extensions", {"png"}}}}}}}});
      // The dialog is opened by a task posted to the loop, so its count is polled every 20 ms
      // until it is no longer zero.
      const auto until = Clock::now() + kDeadline;
      while (webview::open_file_dialog_count() == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(webview::open_file_dialog_count(), 1u) << "the chooser is on screen";

      // The loop and the commands go on while the dialog is open.
      auto other = call(running, "checkpoints_preview_version", webview::Json::object());
      ASSERT_EQ(other.wait_for(kDeadline), std::future_status::ready);
      EXPECT_EQ(other.get().json, "1");
      // The other command has already finished at this point, so a dialog still unanswered shows
      // that the two do not wait for each other.
      EXPECT_EQ(dialog.wait_for(100ms), std::future_status::timeout) << "the dialog waits for the user";

      running.run_on_main_thread([] { webview::cancel_open_file_dialogs(); });
      ASSERT_EQ(dialog.wait_for(kDeadline), std::future_status::ready);
      const Answered answered = dialog.get();
      EXPECT_TRUE(answered.ok);
      // With multiple set a choice would come back as an array; a cancel is still a success whose
      // answer is null.
      EXPECT_EQ(answered.json, "null");
      EXPECT_EQ(webview::open_file_dialog_count(), 0u);

      // A filter without its extensions is refused before any dialog is shown.
      auto invalid = call(running, "save_dialog", {{"options", {{"filters", {{{"name", "x"}}}}}}});
      ASSERT_EQ(invalid.wait_for(kDeadline), std::future_status::ready);
      EXPECT_FALSE(invalid.get().ok);
      checked.set_value();
      running.exit(0);
    });
  });
  driver.join();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vellumo::app
