#pragma once
// The end-to-end test control channel. It is compiled into test builds only
// (CMake option CADRA_TEST_CONTROL) and listens only when the environment
// variable CADRA_TEST_CONTROL_SOCKET names a Unix socket path. No page can
// reach it. Protocol: docs/test-control.md.
#include <string>

namespace cadra::host::gtk {
class GtkHost;
}

namespace cadra::app {

// Starts listening when the variable is set; answers whether it did.
bool start_test_control(host::gtk::GtkHost& host);
// Tells connected test clients the exit code, just before the process ends.
void report_exit_to_test_control(int code);

}  // namespace cadra::app
