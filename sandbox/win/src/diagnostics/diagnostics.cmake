# The policy diagnostics: the compact JSON writer and the diagnostics document.
target_sources(kestrel_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostics_json.cc)

kestrel_test(sandbox_diagnostics_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/policy_diagnostics_json_test.cc
  LIBS kestrel_sandbox)

# Python's json module, a reader outside this program, parses the escaping samples
# that the test executable writes. Runs on the host; the script starts the Wine side.
add_test(NAME SandboxDiagnosticsJsonPythonCheck
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/test/json_samples_check.sh"
          "$<TARGET_FILE:sandbox_diagnostics_tests>"
          "${CMAKE_CURRENT_SOURCE_DIR}/test/json_samples_check.py"
          "${CMAKE_CURRENT_BINARY_DIR}/json_samples")
set_tests_properties(SandboxDiagnosticsJsonPythonCheck PROPERTIES TIMEOUT 120)
