// A repository URL split into its remote and its repository name.
#include <string>

#include "kestrine/base/url.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/revision/local_repository/local_repository.h"

namespace kestrine::revision::local_repository {

namespace {
using error_set::LibraryErrorKind;
// Put before text that has no scheme, so a bare host and path go through the same URL parser as a
// full URL.
constexpr std::string_view DEFAULT_SCHEME = "kestrines";
}  // namespace

std::expected<RepositoryUrl, LibraryErrorKind> parse_repository_url(std::string_view text, bool local_only) {
  const bool has_scheme = text.find("://") != std::string_view::npos;
  // Here the text is kept whole as the name with an empty remote. No parsing or slash trimming
  // happens, so even empty text succeeds.
  if (!has_scheme && local_only) return RepositoryUrl{"", std::string(text)};
  const std::string full = has_scheme ? std::string(text) : std::string(DEFAULT_SCHEME) + "://" + std::string(text);
  auto invalid = [](std::string source) {
    return std::unexpected(LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError(std::move(source)), "Invalid URL", std::source_location::current())));
  };
  auto url = base::parse_url(full);
  if (!url) return invalid(url.error().to_string());
  if (!url->has_host()) return invalid("the URL has no host");
  std::string_view path = url->path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return invalid("the URL names no repository");
  RepositoryUrl result;
  result.remote = std::string(url->scheme()) + "://" + std::string(url->host());
  if (url->port()) result.remote += ":" + std::to_string(*url->port());
  result.name = std::string(path);
  return result;
}

}  // namespace kestrine::revision::local_repository
