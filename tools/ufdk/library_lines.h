// The shared library says "Library be loaded!" on standard output before
// main runs and "Library be unloaded!" after it returns. The tool's standard
// output carries its results (JSON among them), so the tool keeps both lines
// out of it.
#pragma once

namespace ufdk::tool {

// Gives standard output back to where the caller sent it; first thing in main.
// From then until exit the tool's own output goes there. On Windows, where
// UFDK.dll is delay-loaded, it sets UFDK_LOAD_LINES=off before the DLL loads
// and keeps the DLL search to the tool's and the system's folders; a DLL that
// cannot be loaded ends the run with a message.
void take_back_stdout();

}  // namespace ufdk::tool
