/*
 * Writes protobuf messages into caller-supplied buffers and reads them back, turning a refusal
 * into an error that names the path of messages and fields to the fault. Decoding lets the runtime
 * parse first. If that fails, WireWalk reads the same bytes again along the descriptors to find
 * the place and the reason; if it succeeds, the parsed tree is searched for known fields that
 * arrived with the wrong wire type. Both searches keep their own stack instead of recursing, so
 * nesting in the input does not deepen the call stack. A decode that fails leaves the message
 * cleared.
 */
#include "kestrine/proto/codec.h"

#include <climits>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

namespace kestrine::proto {

namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormat;
using pb::internal::WireFormatLite;

// The largest message the C++ runtime reads or writes.
constexpr std::size_t MAX_MESSAGE_BYTES = INT_MAX;

DecodeError failure(std::vector<DecodeError::Step> path, std::string reason) {
  return DecodeError{std::move(path), std::move(reason)};
}

// The length-delimited case leaves the switch and shares the final return, so the function yields
// a value on every path.
int wire_type_of(const pb::UnknownField& field) {
  switch (field.type()) {
    case pb::UnknownField::TYPE_VARINT:
      return WireFormatLite::WIRETYPE_VARINT;
    case pb::UnknownField::TYPE_FIXED32:
      return WireFormatLite::WIRETYPE_FIXED32;
    case pb::UnknownField::TYPE_FIXED64:
      return WireFormatLite::WIRETYPE_FIXED64;
    case pb::UnknownField::TYPE_GROUP:
      return WireFormatLite::WIRETYPE_START_GROUP;
    case pb::UnknownField::TYPE_LENGTH_DELIMITED:
      break;
  }
  return WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// --------------------------------------------------------------------------
// After a successful parse: a known field number among the unknown fields is a
// known field that came with the wrong wire type.

std::optional<DecodeError> known_number_among_unknown_fields(const pb::Message& root) {
  // Searches the parsed tree depth first. For example, if field 1 is declared as a string but
  // arrives as a varint, the runtime files it under the unknown fields, and the result says "wrong
  // wire type 0, expected 2". A message's own unknown fields are checked before its children.
  struct Visit {
    const pb::Message* message;
    std::vector<DecodeError::Step> path;
  };
  std::vector<Visit> pending{{&root, {}}};
  while (!pending.empty()) {
    Visit visit = std::move(pending.back());
    pending.pop_back();
    const pb::Descriptor* descriptor = visit.message->GetDescriptor();
    const pb::Reflection* reflection = visit.message->GetReflection();
    const pb::UnknownFieldSet& unknown = reflection->GetUnknownFields(*visit.message);
    for (int i = 0; i < unknown.field_count(); ++i) {
      if (const pb::FieldDescriptor* known = descriptor->FindFieldByNumber(unknown.field(i).number())) {
        // Moving the path out of the visit is harmless because the function returns with it.
        auto path = std::move(visit.path);
        path.push_back({descriptor->name(), known->name()});
        return failure(std::move(path), "wrong wire type " + std::to_string(wire_type_of(unknown.field(i))) +
                                            ", expected " +
                                            std::to_string(WireFormat::WireTypeForFieldType(known->type())));
      }
    }
    std::vector<const pb::FieldDescriptor*> fields;
    reflection->ListFields(*visit.message, &fields);
    for (const pb::FieldDescriptor* field : fields) {
      if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        continue;
      }
      // Each child needs its own path, so the parent's is copied; the loop may still need it for
      // the next field.
      auto path = visit.path;
      path.push_back({descriptor->name(), field->name()});
      if (field->is_repeated()) {
        // Elements are pushed last to first, so the stack hands back element 0 first and the
        // earliest bad element of the field is the one reported.
        for (int j = reflection->FieldSize(*visit.message, field) - 1; j >= 0; --j) {
          pending.push_back({&reflection->GetRepeatedMessage(*visit.message, field, j), path});
        }
      } else {
        pending.push_back({&reflection->GetMessage(*visit.message, field), std::move(path)});
      }
    }
  }
  return std::nullopt;
}

// --------------------------------------------------------------------------
// After a failed parse: a walk of the wire form along the descriptors, without
// recursion, that finds where reading failed and why.

class WireWalk {
 public:
  WireWalk(std::span<const std::uint8_t> bytes, const pb::Descriptor* root)
      : bytes_(bytes), frames_{{root, bytes.size()}} {}

  // Each turn either closes a finished frame or reads one field of the innermost message. An empty
  // result means the walk reached the end without finding a cause, not that the bytes are valid.
  std::optional<DecodeError> run() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      // Equality is enough, because no read moves past the innermost end. Several messages may end
      // at the same byte; each turn closes one of them.
      if (pos_ == frame.end) {
        frames_.pop_back();
        if (!frames_.empty()) {
          frames_.back().field = nullptr;
        }
        continue;
      }
      // Cleared before the tag is read, so a broken tag is reported against the message and not
      // against the field before it.
      frame.field = nullptr;
      frame.unknown_number = 0;
      auto tag = read_varint();
      if (!tag) {
        return fail("invalid varint");
      }
      // The low three bits are the wire type and the rest is the field number: tag 0x12 is 18,
      // giving number 2 and wire type 2.
      const std::uint64_t number = *tag >> 3;
      const int wire_type = static_cast<int>(*tag & 7);
      if (number == 0 || number > static_cast<std::uint64_t>(pb::FieldDescriptor::kMaxNumber) || *tag > UINT32_MAX) {
        return fail("invalid tag");
      }
      frame.field = frame.descriptor->FindFieldByNumber(static_cast<int>(number));
      if (!frame.field) {
        // Kept so that fail can name the field by its number, as there is no descriptor to give a
        // name.
        frame.unknown_number = number;
        if (auto error = skip_unknown(wire_type)) {
          return error;
        }
        continue;
      }
      // read_known may push a frame and so move the vector's storage; the frame reference must not
      // be used after this call.
      if (auto error = read_known(frame, wire_type)) {
        return error;
      }
    }
    return std::nullopt;
  }

 private:
  // One open message. The end is an absolute offset into the whole input, not a length. While a
  // submessage is being read, its parent's field stays set, which is what lets fail build the full
  // path. An unknown number of 0 means none, since 0 is refused as a field number.
  struct Frame {
    const pb::Descriptor* descriptor;
    std::size_t end;
    const pb::FieldDescriptor* field = nullptr;
    std::uint64_t unknown_number = 0;
  };

  // Builds the path from the outermost frame inwards. A frame with neither a known field nor an
  // unknown number gives an empty field name, which to_string leaves out.
  std::optional<DecodeError> fail(std::string reason) const {
    std::vector<DecodeError::Step> path;
    for (const Frame& frame : frames_) {
      std::string field = frame.field ? frame.field->name()
                          : frame.unknown_number ? std::to_string(frame.unknown_number)
                                                 : std::string();
      path.push_back({frame.descriptor->name(), std::move(field)});
    }
    return failure(std::move(path), std::move(reason));
  }

  // Checking the innermost end covers the outer ones too, because a nested length is accepted only
  // if it fits in its parent.
  std::size_t limit() const { return frames_.back().end; }

  // Seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. On failure the position
  // may already have moved, so callers must stop the walk, as they all do.
  std::optional<std::uint64_t> read_varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= limit()) {
        return std::nullopt;
      }
      std::uint8_t byte = bytes_[pos_++];
      // Nine bytes supply 63 bits, so the tenth can add just one. A larger value would overflow 64
      // bits or ask for an eleventh byte.
      if (shift == 63 && byte > 1) {
        return std::nullopt;
      }
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }

  bool skip(std::size_t count) {
    // Comparing against what is left avoids an overflow in pos_ + count; the subtraction cannot
    // wrap because pos_ never exceeds the limit.
    if (limit() - pos_ < count) {
      return false;
    }
    pos_ += count;
    return true;
  }

  // Reads a length prefix and checks that the frame holds that many bytes.
  std::optional<DecodeError> read_length(std::size_t& length) {
    auto value = read_varint();
    if (!value) {
      return fail("invalid varint");
    }
    // Compared as 64 bits before the narrowing cast, so a huge length cannot be cut down to one
    // that fits. The room left is counted after the prefix itself.
    if (*value > limit() - pos_ || *value > MAX_MESSAGE_BYTES) {
      return fail("buffer underflow");
    }
    length = static_cast<std::size_t>(*value);
    return std::nullopt;
  }

  // Passes over one unknown value. A plain value leaves the group count at 0 and returns after one
  // turn; a group keeps the loop reading fields until its end tag brings the count back to 0.
  std::optional<DecodeError> skip_unknown(int wire_type) {
    int groups = 0;
    for (;;) {
      switch (wire_type) {
        case WireFormatLite::WIRETYPE_VARINT:
          if (!read_varint()) {
            return fail("invalid varint");
          }
          break;
        case WireFormatLite::WIRETYPE_FIXED64:
          if (!skip(8)) {
            return fail("buffer underflow");
          }
          break;
        case WireFormatLite::WIRETYPE_FIXED32:
          if (!skip(4)) {
            return fail("buffer underflow");
          }
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
          std::size_t length = 0;
          if (auto error = read_length(length)) {
            return error;
          }
          pos_ += length;
          break;
        }
        case WireFormatLite::WIRETYPE_START_GROUP:
          // Open groups and open messages share one depth limit. With one message open, the limit
          // is first exceeded when the group count equals MAX_MESSAGE_DEPTH.
          if (++groups + static_cast<int>(frames_.size()) > MAX_MESSAGE_DEPTH) {
            return fail("recursion limit reached");
          }
          break;
        case WireFormatLite::WIRETYPE_END_GROUP:
          if (groups == 0) {
            return fail("unexpected end of group");
          }
          --groups;
          break;
        default:
          return fail("invalid wire type " + std::to_string(wire_type));
      }
      if (groups == 0) {
        return std::nullopt;
      }
      // Inside a group: the next field of the group.
      auto tag = read_varint();
      if (!tag) {
        return fail("unterminated group");
      }
      if ((*tag >> 3) == 0) {
        return fail("invalid tag");
      }
      wire_type = static_cast<int>(*tag & 7);
    }
  }

  std::optional<DecodeError> read_known(Frame& frame, int wire_type) {
    const pb::FieldDescriptor* field = frame.field;
    const int expected = WireFormat::WireTypeForFieldType(field->type());
    // A repeated number may come one element at a time or as one packed run. For a repeated int32
    // the expected type is 0, yet 2 is accepted as well.
    const bool packed = field->is_repeated() && field->is_packable() &&
                        wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire_type != expected && !packed) {
      // Fixed32, wire type 5, is the highest defined; 6 and 7 are invalid for any field, not
      // merely wrong for this one.
      if (wire_type > WireFormatLite::WIRETYPE_FIXED32) {
        return fail("invalid wire type " + std::to_string(wire_type));
      }
      return fail("wrong wire type " + std::to_string(wire_type) + ", expected " +
                  std::to_string(expected));
    }
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT:
        return read_varint() ? std::nullopt : fail("invalid varint");
      case WireFormatLite::WIRETYPE_FIXED64:
        return skip(8) ? std::nullopt : fail("buffer underflow");
      case WireFormatLite::WIRETYPE_FIXED32:
        return skip(4) ? std::nullopt : fail("buffer underflow");
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
        break;
      default:
        return fail("invalid wire type " + std::to_string(wire_type));
    }
    std::size_t length = 0;
    if (auto error = read_length(length)) {
      return error;
    }
    if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE && !packed) {
      if (static_cast<int>(frames_.size()) >= MAX_MESSAGE_DEPTH) {
        return fail("recursion limit reached");
      }
      // The content is not skipped: the position stays at its first byte and run reads it next.
      // With the position at 10 and a length of 5, the new frame ends at 15.
      frames_.push_back({field->message_type(), pos_ + length});
      return std::nullopt;
    }
    // Only string fields are held to UTF-8; bytes fields may carry anything.
    if (field->type() == pb::FieldDescriptor::TYPE_STRING &&
        !pb::internal::IsStructurallyValidUTF8(reinterpret_cast<const char*>(bytes_.data() + pos_),
                                               static_cast<int>(length))) {
      return fail("invalid UTF-8 text");
    }
    pos_ += length;
    return std::nullopt;
  }

  // A view, not a copy: the caller's bytes must outlive the walk.
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  // Outermost message first; the last one is being read.
  std::vector<Frame> frames_;
};

}  // namespace

std::string EncodeError::to_string() const {
  return "insufficient buffer capacity to encode message (required: " + std::to_string(required) +
         ", remaining: " + std::to_string(remaining) + ")";
}

// A path of Outer.inner, then Inner with no field, reads "failed to decode protocol message:
// Outer.inner: Inner: invalid varint".
std::string DecodeError::to_string() const {
  std::string text = "failed to decode protocol message: ";
  for (const Step& step : path) {
    text += step.message;
    if (!step.field.empty()) {
      text += "." + step.field;
    }
    text += ": ";
  }
  return text + reason;
}

// Returns the number of bytes written. When the message does not fit, the buffer is left untouched
// and the error carries both sizes.
std::expected<std::size_t, EncodeError> encode_message(const google::protobuf::Message& message,
                                                       std::span<std::uint8_t> buffer) {
  const std::size_t required = message.ByteSizeLong();
  // The runtime writes at most 2 GiB - 1; beyond that no buffer has room.
  const std::size_t remaining = std::min(buffer.size(), MAX_MESSAGE_BYTES);
  if (required > remaining) {
    return std::unexpected(EncodeError{required, remaining});
  }
  // This call relies on the sizes ByteSizeLong cached above, so the message must not change in
  // between. It does no bounds check, which is why the room is compared first.
  message.SerializeWithCachedSizesToArray(buffer.data());
  return required;
}

std::expected<void, DecodeError> decode_message(std::span<const std::uint8_t> bytes,
                                                google::protobuf::Message& message) {
  const pb::Descriptor* descriptor = message.GetDescriptor();
  // Must come before the parse, which takes the size as an int.
  if (bytes.size() > MAX_MESSAGE_BYTES) {
    message.Clear();
    return std::unexpected(failure({{descriptor->name(), ""}}, "message too large"));
  }
  bool parsed;
  {
    // The runtime logs what it refuses; the error returned here says it instead.
    pb::LogSilencer quiet;
    parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!parsed) {
    message.Clear();
    // The second reading is paid for only after a refusal. Should it find no cause, the generic
    // error below still reports the failure.
    if (auto error = WireWalk(bytes, descriptor).run()) {
      return std::unexpected(std::move(*error));
    }
    return std::unexpected(failure({{descriptor->name(), ""}}, "invalid message"));
  }
  // The runtime does not refuse a known field with the wrong wire type, so a successful parse
  // still needs this search.
  if (auto error = known_number_among_unknown_fields(message)) {
    message.Clear();
    return std::unexpected(std::move(*error));
  }
  return {};
}

}  // namespace kestrine::proto
