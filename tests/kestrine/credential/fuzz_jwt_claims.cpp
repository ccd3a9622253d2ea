// Fuzz entry point: the claims reader of identity tokens, given whole tokens and bare claim
// documents. A token that decodes must decode the same way twice, and its claims must give the
// same user record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64/base64.h"
#include "kestrine/credential/jwt.h"

using namespace kestrine::credential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_jwt_user_info(input);
  if (decoded) {
    auto again = read_token_claims(input);
    if (!again || *again != decoded->second) std::abort();
    auto info = jwt_user_from_token(input);
    if (!info || info->user_id != decoded->second.sub) std::abort();
  }
  // The input as a claims document inside a token of a known algorithm.
  std::string token = vellumo::common::base64url_encode(R"({"alg":"HS256"})") + "." +
                      vellumo::common::base64url_encode(input) + ".sig";
  auto claims = read_token_claims(token);
  if (claims) {
    auto event = user_token_event(token);
    if (!event) std::abort();
    kestrine::api::kestrine_release(*event);
  }
  return 0;
}
