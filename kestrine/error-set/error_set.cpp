/*
 * Builds errors whose trace begins at a given call site, and moves the lone Internal between its
 * shared form and the dynamic boxed form. Conversions carry the trace along by move, so no
 * location is lost or added on the way. The time-out error is an ordinary Internal to its readers
 * and is told apart only by the type of its source.
 */
#include "kestrine/error-set/error_set.h"

#include "kestrine/error-set/sets.h"

namespace kestrine::error_set {

namespace detail {

std::string internal_display(const Internal& internal, const Trace& trace) {
  std::string source_text = internal.display();
  // With the source text "disk full" and the newest context "opening index" the result is "opening
  // index: disk full"; without any context it is "disk full".
  if (const std::string* context = newest_context(trace)) {
    return *context + ": " + source_text;
  }
  return source_text;
}

std::string traced_debug(const std::string& inner_debug, const Trace& trace) {
  return "Traced { inner: " + inner_debug + ", trace: " + trace.debug() + " }";
}

}  // namespace detail

std::string display(const LoneInternal& error) {
  return detail::internal_display(error.inner, error.trace);
}

std::string debug(const LoneInternal& error) {
  return detail::traced_debug(error.inner.debug(), error.trace);
}

DynTraced convert_error_variant(LoneInternal&& value) {
  return DynTraced{std::make_unique<SharedErrorBox>(std::move(value.inner.source)),
                   std::move(value.trace)};
}

SharedError share_boxed_error(BoxedError boxed) {
  // An empty box becomes a null source, which Internal shows as empty text and, in its debug form,
  // as "None".
  if (!boxed) {
    return nullptr;
  }
  // This test is what makes the cast below valid: an object that reports SharedError as its type
  // must be a SharedErrorBox. Without the unwrapping, a trip through the dynamic form would leave
  // the holder as the source, and type checks such as is_no_reply would see the holder's type.
  if (boxed->type() == std::type_index(typeid(SharedError))) {
    return static_cast<SharedErrorBox*>(boxed.get())->take();
  }
  return SharedError(std::move(boxed));
}

LoneInternal share_traced_error(DynTraced&& dynamic) {
  return LoneInternal{Internal{share_boxed_error(std::move(dynamic.inner))},
                      std::move(dynamic.trace)};
}

LoneInternal traced_error(std::string_view message, std::source_location site) {
  Trace trace = new_trace();
  // The site is handed on explicitly, because a default taken here would record this function and
  // not its caller.
  push_trace_location(trace, Location::at(site));
  return LoneInternal{Internal{make_string_error(std::string(message))}, std::move(trace)};
}

LoneInternal traced_error_owned(std::string message, std::source_location site) {
  Trace trace = new_trace();
  push_trace_location(trace, Location::at(site));
  return LoneInternal{Internal{make_string_error(std::move(message))}, std::move(trace)};
}

StorageError storage_error_slow_down(std::source_location site) {
  return StorageError::make(SlowDown{}, site);
}

StorageError storage_error_oversized(std::string message, std::source_location site) {
  return StorageError::make(Oversized{std::move(message)}, site);
}

StorageError storage_error_invalid_arguments(std::string message, std::source_location site) {
  return StorageError::make(InvalidArguments{std::move(message)}, site);
}

LocalStoreError local_store_error_oversized(std::string message, std::source_location site) {
  return LocalStoreError::make(Oversized{std::move(message)}, site);
}

LocalStoreError local_store_internal_error(SharedError source, std::source_location site) {
  return LocalStoreError::make(Internal{std::move(source)}, site);
}

TransportError transport_error_internal(std::string message, std::source_location site) {
  return TransportError(traced_error_owned(std::move(message), site));
}

TransportError transport_error_no_remote(std::source_location site) {
  return TransportError::make(NoRemote{}, site);
}

namespace {

// The source of a time-out's Internal: its message, and a type of its own.
class NoReplyError final : public ErrorObject {
 public:
  explicit NoReplyError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override { return "NoReply(" + debug_quoted(message_) + ")"; }
  // The class is local to this file, so other code cannot name this type and has to ask
  // is_no_reply.
  std::type_index type() const override { return typeid(NoReplyError); }

 private:
  std::string message_;
};

}  // namespace

TransportError transport_error_no_reply(std::string message, std::source_location site) {
  Trace trace = new_trace();
  push_trace_location(trace, Location::at(site));
  // A plain string source would give the same text and code but could not be recognised later.
  SharedError source = std::make_shared<const NoReplyError>(std::move(message));
  return TransportError(Traced<Internal>{Internal{std::move(source)}, std::move(trace)});
}

bool is_no_reply(const TransportError& error) {
  // The source is null for every kind but Internal, hence the check before its type is read. The
  // message plays no part: transport_error_internal with the same text gives false.
  const SharedError source = error.source();
  return source && source->type() == std::type_index(typeid(NoReplyError));
}

}  // namespace kestrine::error_set
