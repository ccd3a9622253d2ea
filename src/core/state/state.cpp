/*
 * Fills in the token; the other fields keep their default initializers.
 */
#include "src/core/state/state.h"

#include "src/core/state/app_token.h"

namespace vellumo::core::state {

AppState make_app_state() {
  AppState state;
  state.app_token = generate_app_token();
  return state;
}

}  // namespace vellumo::core::state
