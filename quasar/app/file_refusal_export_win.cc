// Builds that are not official export the file interceptors' refusal record
// (sandbox/win/src/target/file_refusal_seam_win.h) by name, so that a stand-in browser can
// write a made refusal into a renderer it starts (standins/sandboxed_renderer_launch_win.h).
// Nothing in kestrel.exe writes the record; official builds leave this file out.
#include "sandbox/win/src/target/file_refusal_seam_win.h"

// The linker's export directive for a data symbol (what dllexport emits for a
// definition; the record is defined in the sandbox library).
__asm__(".section .drectve\n\t.ascii \" -export:g_file_refusal_for_testing,data\"\n\t.text");

// Keeps the record's object in the link even if no interceptor referred to it.
[[maybe_unused]] __attribute__((used)) static void* const kFileRefusalRecord =
    &sandbox::g_file_refusal_for_testing;
