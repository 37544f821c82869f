# Restricted tokens, ACLs, SIDs and integrity labels; jobs, alternate desktops and app
# containers: the restrictions a broker builds for a target.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/acl_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/dacl_condition.cc
  ${CMAKE_CURRENT_LIST_DIR}/restricted_token_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/security_level.cc
  ${CMAKE_CURRENT_LIST_DIR}/sid.cc
  ${CMAKE_CURRENT_LIST_DIR}/target_tokens_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/token_information_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/token_level_rules.cc)

kestrel_test(sandbox_tokens_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/restricted_token_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sid_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/target_tokens_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/token_level_rules_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/acl_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/dacl_condition_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)

target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alternate_desktop_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_container_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/desktop_names.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_limits.cc
  ${CMAKE_CURRENT_LIST_DIR}/job_win.cc
  ${CMAKE_CURRENT_LIST_DIR}/known_capabilities.cc)

kestrel_test(sandbox_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/alternate_desktop_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/app_container_win_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/desktop_names_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/job_limits_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/job_win_test.cc
  LIBS kestrel_sandbox
  SUPPORT kestrel_sandbox_test_support)
