#pragma once
// The whole life of the native process: assemble the application, build its
// configuration, create the window `main`, run setup and hand the main thread
// to the GTK main loop. Never returns; the process exits with code 0 once the
// last window is gone.

namespace cadra::app {

[[noreturn]] void run_app(int argc, char** argv);

}  // namespace cadra::app
