# The signature, the unwind data of PE images and the x64 stack walker: portable
# code, reading a dump through the minidump reader and module files through the file
# interfaces.
target_sources(faultbay_triage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crash_signature.cc
  ${CMAKE_CURRENT_LIST_DIR}/dump_memory.cc
  ${CMAKE_CURRENT_LIST_DIR}/dump_triage.cc
  ${CMAKE_CURRENT_LIST_DIR}/pe_image_bytes.cc
  ${CMAKE_CURRENT_LIST_DIR}/pe_unwind_data.cc
  ${CMAKE_CURRENT_LIST_DIR}/x64_stack_walker.cc)
