# Process reader, PE image and annotation readers, and the process snapshot.
target_sources(faultbay_snapshot PRIVATE
  bounded_range.cc
  capture_memory.cc
  cpu_context.cc
  faultbay_types/faultbay_info_reader.cc
  memory_snapshot_generic.cc
  win/capture_memory_delegate_win.cc
  win/cpu_context_win.cc
  win/exception_snapshot_win.cc
  win/module_snapshot_win.cc
  win/pe_image_annotations_reader_win.cc
  win/pe_image_reader_win.cc
  win/pe_image_resource_reader_win.cc
  win/process_reader_win.cc
  win/process_snapshot_win.cc
  win/process_subrange_reader_win.cc
  win/system_snapshot_win.cc
  win/thread_snapshot_win.cc)
target_link_libraries(faultbay_snapshot PUBLIC version advapi32)
