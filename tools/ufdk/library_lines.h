// The shared library says "Library be loaded!" on standard output before
// main runs and "Library be unloaded!" after it returns. The tool's standard
// output carries its results (JSON among them), so the tool keeps both lines
// out of it.
#pragma once

namespace ufdk::tool {

// Gives standard output back to where the caller sent it; first thing in main.
// From then until exit the tool's own output goes there.
void take_back_stdout();

}  // namespace ufdk::tool
