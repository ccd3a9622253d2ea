#include "src/core/downloads/records/download_records.h"

#include <gtest/gtest.h>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::downloads::records {
namespace {

using layer::to_compact;
using namespace layer::testing;

TEST(DownloadRecords, Items) {
  auto items = layer::read_value<std::vector<DownloadItem>>(
      layer::Json::parse(R"([{"url":"https://x/m.bin","save_path":"/m/m.bin","unknown":1},)"
                         R"({"url":"u","save_path":"/p","proxy":{"url":"http://proxy"},"sha256":"ab","size":10,"model_id":"m"}])"));
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_FALSE((*items)[0].proxy);
  EXPECT_FALSE((*items)[0].size);
  EXPECT_EQ((*items)[1].proxy->url, "http://proxy");
  EXPECT_EQ((*items)[1].size, 10u);
  EXPECT_EQ(value_error_text<DownloadItem>(R"({"url":"u"})"), "missing field `save_path`");
  EXPECT_EQ(value_error_text<DownloadItem>(R"({"url":"u","save_path":"/p","size":-5})"),
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(value_error_text<DownloadItem>(R"({"url":"u","save_path":"/p","proxy":{}})"), "missing field `url`");
  EXPECT_EQ(value_error_text<std::vector<DownloadItem>>(R"({"url":"u"})"),
            "invalid type: map, expected a sequence");
}

TEST(DownloadRecords, Events) {
  EXPECT_EQ(to_compact(DownloadEvent{512, 1024}), R"({"transferred":512,"total":1024})");
  EXPECT_EQ(download_event_name("task-7"), "download-task-7");
}

}  // namespace
}  // namespace vellumo::core::downloads::records
