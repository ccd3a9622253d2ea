# The history walk over a branch of many revisions (run_history.sh times it against git log).
add_executable(kestrine_ops_history_probe ${CMAKE_CURRENT_LIST_DIR}/history_probe.cpp)
target_link_libraries(kestrine_ops_history_probe PRIVATE kestrine_revision_revision_ops kestrine_revision_commit
  kestrine_revision_local_repository kestrine_revision_stage kestrine_revision_anchor kestrine_revision_branch
  kestrine_revision_state kestrine_revision_fs kestrine_revision_history kestrine_storage kestrine_keys kestrine_api
  kestrine_base_runtime
  common_async)
target_link_options(kestrine_ops_history_probe PRIVATE -Wl,--as-needed)
set_target_properties(kestrine_ops_history_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
