#include "src/core/auth/signin/sign_in_cancel.h"

namespace vellumo::core::auth::signin {

std::shared_ptr<CancelSignal> OauthCancel::install_sign_in_cancel() {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(mutex_);
  signal_ = signal;
  return signal;
}

void OauthCancel::clear_sign_in_cancel() {
  std::lock_guard lock(mutex_);
  signal_.reset();
}

void OauthCancel::cancel_oauth_flow() {
  std::shared_ptr<CancelSignal> signal;
  {
    std::lock_guard lock(mutex_);
    signal = std::move(signal_);
  }
  if (signal) signal->fire();
}

}  // namespace vellumo::core::auth::signin
