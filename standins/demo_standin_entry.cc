// The stand-in main module's code under the entry name QuasarStandinMain, for the
// crash demonstration's module: its QuasarMain (demo_browser_flow_win.cc) runs the demo
// flow or forwards to this. The stand-in's source is compiled as it is, only the
// name of its entry differs.
#define KESTREL_STANDIN_ENTRY QuasarStandinMain
#include "standins/main_module_standin_win.cc"
