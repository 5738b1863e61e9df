// The program: the whole start-up, from logging to the window loop.
#pragma once

namespace kestrin_gui {

// The whole start-up on the main thread; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace kestrin_gui
