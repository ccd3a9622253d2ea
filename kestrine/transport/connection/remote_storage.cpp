#include "kestrine/transport/connection/remote_storage.h"

namespace kestrine::transport {

namespace {
template <class T>
StorageCall<T> not_supported(const char* operation) {
  co_return std::unexpected(transport_error_not_supported(operation));
}
}  // namespace

StorageCall<RemoteFragment> RemoteStorage::get(std::uint32_t, base::Address) { return not_supported<RemoteFragment>("get"); }

StorageCall<RemoteFragment> RemoteStorage::get_alternate(std::uint32_t session, base::Address address) {
  return get(session, address);
}

StorageCall<void> RemoteStorage::put(std::uint32_t, base::Address, base::Fragment, io::SharedBytes) {
  return not_supported<void>("put");
}

StorageCall<RemoteVerifyAnswer> RemoteStorage::verify(std::uint32_t, base::Address, bool) {
  return not_supported<RemoteVerifyAnswer>("verify");
}

StorageCall<io::SharedBytes> RemoteStorage::query(std::uint32_t, std::vector<base::Address>) {
  return not_supported<io::SharedBytes>("query");
}

StorageCall<void> RemoteStorage::copy(std::uint32_t, base::AddressContext, base::Address, base::AddressContext) {
  return not_supported<void>("copy");
}

StorageCall<void> RemoteStorage::put_resolved(std::uint32_t, base::Hash, base::Address, base::Fragment,
                                              io::SharedBytes) {
  return not_supported<void>("put_resolved");
}

boost::asio::awaitable<void> RemoteStorage::close() { co_return; }

}  // namespace kestrine::transport
