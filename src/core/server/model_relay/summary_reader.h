// The request summary's reading of one body: what each token of the scan adds to the summary.
// It keeps one frame per open container (the scanner bounds how many), the key being read and
// only the few texts the summary keeps (model, effort, tool names, item types and roles).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/server/model_relay/bounded_json.h"
#include "src/core/server/model_relay/request_summary.h"
#include "src/core/server/model_relay/summary_scanner.h"

namespace vellumo::core::server::model_relay::summary_reading {

// Whether the text holds "image" in any case.
inline bool contains_image_word(std::string_view text) {
  constexpr std::string_view word = "image";
  if (text.size() < word.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    // OR with 0x20 turns 'I' (0x49) into 'i' (0x69). No byte other than a letter's own upper and
    // lower case gives that letter, so "Input_IMAGE" matches and digits or punctuation cannot.
    std::size_t i = 0;
    while (i < word.size() && (text[at + i] | 0x20) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// A null pointer stands for a value that is not a string and gives nullopt, so assigning the
// result also clears what an earlier duplicate key left. The text is copied because the scanner
// reuses its buffer for the next string.
inline std::optional<std::string> text_of(const ScannedString* value) {
  return value ? std::optional<std::string>(std::in_place, value->text) : std::nullopt;
}

// What a container is to the summary.
enum class Role { other, top, reasoning, tools, tool, tool_function, input, input_item };

// The running state of one open container. It is filled by the values inside it and is only judged
// in close_container, so the order of the members in the body does not matter.
struct Frame {
  bool is_object = false;
  Role role = Role::other;
  std::string key;  // objects: the key of the member being read
  // Approximate size and images of the container so far.
  std::uint64_t bytes = 2;
  // Counts direct children only. For the tools array this becomes the number of tools.
  std::uint64_t elements = 0;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;
  // Long strings that are images only when an enclosing object of the item has an image type.
  std::uint64_t pending_count = 0;
  std::uint64_t pending_bytes = 0;
  // Follows the last "type" member of this very object, and decides at close whether the pending
  // strings count as images.
  bool image_type = false;
  // Input items and tools.
  std::optional<std::string> type;
  std::optional<std::string> role_text;
  std::optional<std::string> name;
  std::optional<std::string> function_name;
};

// What a finished value hands to the container around it. Pending amounts travel upwards
// separately from images, since an object further out may still turn them into images.
struct ValueSize {
  std::uint64_t bytes = 0;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t pending_bytes = 0;
};

// The one streaming pass over a request body.
class SummaryReader final : public SummaryEvents {
 public:
  explicit SummaryReader(std::uint64_t body_bytes) { summary_.body_bytes = body_bytes; }

  bool null() override { return scalar(5, nullptr); }
  bool boolean(bool value) override {
    if (auto* field = top_field()) {
      const std::string_view key = *field;
      if (key == "store") summary_.store = value ? "true" : "false";
      if (key == "stream") summary_.stream = value ? "true" : "false";
      if (key == "generate") summary_.generate = value;
      // The true keeps scalar from calling reset_top_field, which would put the value stored just
      // above back to "(missing)".
      return scalar(5, nullptr, true);
    }
    return scalar(5, nullptr);
  }
  bool number() override { return scalar(8, nullptr); }
  // The size is the decoded length, known even when the text was not kept; the 2 covers the
  // quotes.
  bool string(const ScannedString& value) override { return scalar(value.size + 2, &value); }

  bool key(std::string_view value) override {
    // There is a frame here because the scanner reports keys only inside an open object. The key
    // stays in place until the next one, so a nested container finds its parent's key when it
    // opens and again when it closes.
    frames_.back().key.assign(value);
    return true;
  }
  // The text of a string is read only for the members whose text the summary keeps or tests.
  bool wants_text() const override {
    // The scanner asks this as a string value begins, when the key is already set. For other
    // strings, array elements included, the text arrives empty and only size and data_url_image
    // can be used.
    if (frames_.empty() || !frames_.back().is_object) return false;
    const std::string_view key = frames_.back().key;
    return key == "model" || key == "model_reasoning_effort" || key == "type" || key == "effort" ||
           key == "name" || key == "role";
  }

  bool open(bool is_object) override { return open_container(is_object); }
  bool close() override { return close_container(); }
  // Only marks the reading as failed; what the summary has gathered so far stays in it.
  void fail() { failed_ = true; }

  bool failed() const { return failed_; }
  RequestSummary& summary() { return summary_; }
  const std::optional<std::string>& frame_type() const { return frame_type_; }

 private:
  // The key of a member of the top-level object, when that is what is being read.
  const std::string* top_field() const {
    // With an array as the outermost container the role is other, so no top-level field is read
    // from such a body.
    if (frames_.size() == 1 && frames_.back().role == Role::top) return &frames_.back().key;
    return nullptr;
  }

  // A value of the top-level object resets what an earlier value of the same key gave.
  void reset_top_field(std::string_view key) {
    // Makes the last of several equal keys win: after {"input":[...],"input":null} the item counts
    // are zero again, not those of the first array.
    if (key == "model") summary_.model = "(missing)";
    if (key == "previous_response_id") summary_.previous_response_id = "absent";
    if (key == "reasoning") nested_effort_.reset();
    if (key == "model_reasoning_effort") flat_effort_.reset();
    if (key == "store") summary_.store = "(missing)";
    if (key == "stream") summary_.stream = "(missing)";
    if (key == "generate") summary_.generate.reset();
    if (key == "type") frame_type_.reset();
    if (key == "tools") {
      summary_.tools = 0;
      summary_.tool_names.clear();
    }
    if (key == "input") {
      summary_.input_items = 0;
      summary_.input_types.clear();
      summary_.input_type_bytes.clear();
      summary_.largest_item_bytes = 0;
      // Image totals reach the summary only through finish_item, thus only from input, so clearing
      // them here loses nothing that another key gave.
      summary_.image_count = 0;
      summary_.image_bytes = 0;
    }
  }

  bool open_container(bool is_object) {
    // Refusing the container returns false to the scanner, which then fails as well, so frames_
    // cannot grow past the limit.
    if (frames_.size() >= kMaxDiagnosticJsonDepth) {
      failed_ = true;
      return false;
    }
    Frame frame;
    frame.is_object = is_object;
    // Roles are handed down from the parent: tools to tool to tool_function, and input to
    // input_item. A container in a place not named here stays other and adds only its size and
    // image findings.
    if (frames_.empty()) {
      frame.role = is_object ? Role::top : Role::other;
    } else {
      const Frame& parent = frames_.back();
      if (const std::string* field = top_field()) {
        reset_top_field(*field);
        if (*field == "reasoning" && is_object) frame.role = Role::reasoning;
        if (*field == "tools" && !is_object) frame.role = Role::tools;
        if (*field == "input" && !is_object) frame.role = Role::input;
      } else if (parent.role == Role::tools && is_object) {
        frame.role = Role::tool;
      } else if (parent.role == Role::tool && is_object && parent.key == "function") {
        frame.role = Role::tool_function;
      } else if (parent.role == Role::input) {
        // Arrays inside input are items too. They have no keys, so they end up under "(unknown)".
        frame.role = Role::input_item;
      }
      // A container given where a text is expected counts like a non-string scalar: it clears what
      // an earlier duplicate of the key set.
      Frame& owner = frames_.back();
      if (owner.role == Role::tool && owner.key == "function") owner.function_name.reset();
      if (owner.role == Role::tool && owner.key == "name") owner.name.reset();
      if (owner.role == Role::tool && owner.key == "type") owner.type.reset();
      // A tool_function frame is opened only directly inside a tool frame, so the frame before the
      // last is that tool.
      if (owner.role == Role::tool_function && owner.key == "name") frames_[frames_.size() - 2].function_name.reset();
      if (owner.role == Role::reasoning && owner.key == "effort") nested_effort_.reset();
      if (owner.role == Role::input_item && owner.key == "type") owner.type.reset();
      if (owner.role == Role::input_item && owner.key == "role") owner.role_text.reset();
      if (owner.is_object && owner.key == "type") owner.image_type = false;
    }
    // This may reallocate the vector, so parent and owner must not be used after it.
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close_container() {
    // The frame is taken off first, so that frames_.back() in add_to_parent is the enclosing
    // container.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // Runs before the sizes move up, so the type may come after the data and may sit further out.
    // In {"source":{"data":"<long>"},"type":"input_image"} the inner object passes the string on
    // as pending and the outer one counts it as an image.
    if (frame.is_object && frame.image_type) {
      frame.image_count += frame.pending_count;
      frame.image_bytes += frame.pending_bytes;
      frame.pending_count = 0;
      frame.pending_bytes = 0;
    }
    if (frame.role == Role::tool) finish_tool(frame);
    if (frame.role == Role::input_item) {
      // A message without a type is counted under its role: {"role":"user","content":[]} goes to
      // "user".
      const std::string type = frame.type ? *frame.type : frame.role_text ? *frame.role_text : "(unknown)";
      // Strings still pending here had no object with an image type around them within the item,
      // so they are left out of its image counts.
      finish_item(type, ValueSize{frame.bytes, frame.image_count, frame.image_bytes, 0, 0});
    }
    if (frame.role == Role::tools) summary_.tools = frame.elements;
    if (frames_.empty()) return true;
    add_to_parent(ValueSize{frame.bytes, frame.image_count, frame.image_bytes, frame.pending_count,
                            frame.pending_bytes});
    return true;
  }

  void finish_tool(const Frame& tool) {
    // The cap limits the names only; summary_.tools still gets the full number of elements.
    if (summary_.tool_names.size() >= kMaxSummaryToolNames) return;
    // The views point into the strings of `tool`, so they are valid only during this call; the
    // chosen name is copied into the summary.
    const auto view = [](const std::optional<std::string>& text) {
      return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    const ToolItem item{view(tool.name), view(tool.function_name), view(tool.type)};
    if (auto name = tool_name_of(item)) summary_.tool_names.emplace_back(*name);
  }

  void finish_item(const std::string& type, const ValueSize& size) {
    ++summary_.input_items;
    ++summary_.input_types[type];
    summary_.input_type_bytes[type] += size.bytes;
    if (size.bytes > summary_.largest_item_bytes) summary_.largest_item_bytes = size.bytes;
    summary_.image_count += size.image_count;
    summary_.image_bytes += size.image_bytes;
  }

  void add_to_parent(const ValueSize& size) {
    Frame& parent = frames_.back();
    if (parent.is_object) {
      // For the member "role":"user" the string brings 4 + 2 = 6 bytes and the key 4 + 3 = 7, so
      // an empty object goes from 2 to 15, the length of {"role":"user"}.
      parent.bytes += parent.key.size() + 3 + size.bytes;
    } else {
      parent.bytes += 1 + size.bytes;
    }
    ++parent.elements;
    parent.image_count += size.image_count;
    parent.image_bytes += size.image_bytes;
    parent.pending_count += size.pending_count;
    parent.pending_bytes += size.pending_bytes;
  }

  // A scalar value: its size, image findings and what the summary reads from it.
  bool scalar(std::uint64_t bytes, const ScannedString* value, bool top_handled = false) {
    if (frames_.empty()) return true;  // a bare top-level value: nothing to read
    Frame& parent = frames_.back();
    // Empty for array elements, so none of the key comparisons below can match them.
    const std::string_view key = parent.is_object ? std::string_view(parent.key) : std::string_view();
    // The reset comes before the assignment, so a null or a number leaves the field at its default
    // while a string replaces it.
    if (const std::string* field = top_field(); field && !top_handled) {
      reset_top_field(*field);
      if (value != nullptr) {
        if (*field == "model") summary_.model.assign(value->text);
        if (*field == "previous_response_id") summary_.previous_response_id = "present";
        if (*field == "model_reasoning_effort") flat_effort_.emplace(value->text);
        if (*field == "type") frame_type_.emplace(value->text);
      }
    }
    if (parent.role == Role::reasoning && key == "effort") nested_effort_ = text_of(value);
    if (parent.role == Role::tool) {
      if (key == "name") parent.name = text_of(value);
      if (key == "type") parent.type = text_of(value);
      // A scalar "function" holds no name, so the one from an earlier function object is dropped.
      if (key == "function") parent.function_name.reset();
    }
    if (parent.role == Role::tool_function && key == "name") {
      frames_[frames_.size() - 2].function_name = text_of(value);
    }
    if (parent.role == Role::input_item) {
      if (key == "type") parent.type = text_of(value);
      if (key == "role") parent.role_text = text_of(value);
    }
    if (parent.is_object && key == "type") {
      parent.image_type = value != nullptr && contains_image_word(value->text);
    }
    // A scalar among the tools counts as an element, but its size is not added.
    if (parent.role == Role::tools) {
      ++parent.elements;
      return true;
    }
    ValueSize size{bytes, 0, 0, 0, 0};
    // Compares the decoded size, as the text is empty for most keys. Only strings above the
    // threshold can count as images, whatever their key or type.
    if (value != nullptr && value->size > kImageStringThreshold) {
      const bool keyed_image = parent.is_object && (is_image_key(key) || key == "b64_json");
      if (keyed_image || value->data_url_image) {
        size.image_count = 1;
        size.image_bytes = value->size;
      } else {
        size.pending_count = 1;
        size.pending_bytes = value->size;
      }
    }
    // A scalar directly in input is an item of its own, with no enclosing object in the item whose
    // type could make it an image, so nothing is left pending.
    if (parent.role == Role::input) {
      size.pending_count = 0;
      size.pending_bytes = 0;
      finish_item("(unknown)", size);
    }
    add_to_parent(size);
    return true;
  }

 public:
  // Belongs after the whole scan, since a later duplicate key can still replace either effort. The
  // nested reasoning.effort wins over model_reasoning_effort wherever the two stand in the body.
  void finish() {
    if (nested_effort_) {
      summary_.reasoning_effort = *nested_effort_;
    } else if (flat_effort_) {
      summary_.reasoning_effort = *flat_effort_;
    }
  }

 private:
  RequestSummary summary_;
  // The innermost container is last; a value always belongs to frames_.back().
  std::vector<Frame> frames_;
  std::optional<std::string> nested_effort_;
  std::optional<std::string> flat_effort_;
  std::optional<std::string> frame_type_;
  bool failed_ = false;
};

}  // namespace vellumo::core::server::model_relay::summary_reading
